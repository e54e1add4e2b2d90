# Video encoding: libavcodec with its libx264, libx265 and libaom encoders (libavutil comes with capture).
pkg_check_modules(ENCODER_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
set_property(GLOBAL APPEND PROPERTY QM_MEDIA_LIBS PkgConfig::ENCODER_AVCODEC)
