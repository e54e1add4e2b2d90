# X11 through xcb for the media back ends in src/media/linux: the source listing (properties, RandR monitors,
# input shapes) and the capture (shared-memory grabs, composite redirection, damage, the cursor image).
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-shape xcb-shm xcb-composite xcb-damage xcb-xfixes)
set_property(GLOBAL APPEND PROPERTY QM_MEDIA_LIBS PkgConfig::XCB)
