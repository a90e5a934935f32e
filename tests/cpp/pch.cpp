// The stub program that builds the suites' shared precompiled header.
int main() { return 0; }
