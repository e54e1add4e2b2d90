// Fontconfig keeps a few blocks of its configuration for the life of the process once it is initialised
// (the overlay's fonts do that); the leak checker is told so, and nothing else.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
