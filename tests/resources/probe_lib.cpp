// resource-probe-lib: a shared library that carries the library's resources (lib/kivel.rdef),
// for the tests to read them from a real, stripped library.
extern "C" int kivel_resource_probe_lib()
{
    return 42;
}
