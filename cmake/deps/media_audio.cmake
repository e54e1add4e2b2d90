# Audio capture: the sound server's client library (with its threaded main loop) and the Opus encoder.
pkg_check_modules(QM_AUDIO_PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(QM_AUDIO_OPUS REQUIRED IMPORTED_TARGET opus)
set_property(GLOBAL APPEND PROPERTY QM_MEDIA_LIBS PkgConfig::QM_AUDIO_PULSE PkgConfig::QM_AUDIO_OPUS)
