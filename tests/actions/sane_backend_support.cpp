// The SANE test backend leaks one 64 KiB buffer per page it scans (a plain C program that only
// calls SANE shows the same). Backends stay loaded in the test program so that LeakSanitizer
// can name the module, and that one module's leaks are set aside; ours are still reported.
extern "C" int dlclose(void*) {
  return 0;
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsane-test.so\n";
}
