/* A library that only exists to be named in LD_PRELOAD and looked for in the process's mappings. */
int qm_preload_marker_present(void) { return 1; }
