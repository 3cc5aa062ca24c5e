// Linked into every test program. Two libraries the tests load keep memory they never free: SANE's
// test backend leaks one 64 KiB buffer per page it scans (a plain C program that only calls SANE
// shows the same), and fontconfig, loaded by Qt's offscreen platform, keeps its caches. Modules
// stay loaded so that LeakSanitizer can name them, and only those two modules' leaks are set
// aside; ours are still reported.
extern "C" int dlclose(void*) {
  return 0;
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsane-test.so\nleak:libfontconfig.so\n";
}
