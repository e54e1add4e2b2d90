# The CPU image device converts captured BGRA frames to NV12 with libswscale (the X11 capture's xcb
# libraries are imported by media_x11.cmake).
pkg_check_modules(CAPTURE_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
set_property(GLOBAL APPEND PROPERTY QM_MEDIA_LIBS PkgConfig::CAPTURE_SWSCALE)
