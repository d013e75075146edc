/* A shared library that is no HBA API library: it exports neither
 * registration function. */
int test_no_exports_marker(void) { return 0; }
