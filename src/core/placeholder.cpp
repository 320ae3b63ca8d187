namespace orvan { int core_placeholder() { return 0; } }
