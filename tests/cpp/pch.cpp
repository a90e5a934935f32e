// The stub program that builds a shared precompiled header (of the test
// suites, of the benchmarks).
int main() { return 0; }
