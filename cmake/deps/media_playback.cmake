# The stage's captions and statistics: cairo image surfaces with pango text. Linked privately (QM_MEDIA_
# PRIVATE_LIBS): only playback's own sources include their headers, so modules above media keep their flags.
pkg_check_modules(PLAYBACK_TEXT REQUIRED IMPORTED_TARGET cairo pangocairo fontconfig)
set_property(GLOBAL APPEND PROPERTY QM_MEDIA_PRIVATE_LIBS PkgConfig::PLAYBACK_TEXT)
