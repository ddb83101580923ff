// Code a user might slip into the application (LD_PRELOAD): it does nothing but be mapped.
extern "C" int hostvrnPreloadedCode() {
    return 42;
}
