// Linked into libpelumbra.so only, which carries its own, hidden copy of the C++ runtime.
// That copy allocates an emergency buffer for exceptions when the library is loaded and,
// being nobody else's, nobody else frees it: without this, every dlopen/dlclose cycle of a
// host would lose it. Nothing in the library can throw once it is being unloaded.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

__attribute__((destructor)) void release_own_runtime() noexcept { __gnu_cxx::__freeres(); }

}  // namespace
