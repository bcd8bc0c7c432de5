// A library with one export, loaded by the run-time library tests.
extern "C" int platform_test_answer() { return 42; }
