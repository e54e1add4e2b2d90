// Fontconfig keeps a few blocks of its configuration for the life of the process (pango's font map loads
// it once and nothing frees it); the leak checker is told so, and nothing else.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
