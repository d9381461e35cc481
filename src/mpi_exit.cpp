/*
 * Lists the shared objects loaded in the process, picks the plug-ins by file name, then reopens
 * each by its path to pin it.
 */
#include "mpi_exit.h"

#if defined(__linux__)
#include <dlfcn.h>
#include <link.h>

#include <string>
#include <string_view>
#include <vector>
#endif

void keep_mpi_components_loaded() {
#if defined(__linux__)
  std::vector<std::string> components;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const std::string_view name = info->dlpi_name == nullptr ? "" : info->dlpi_name;
        // With no slash, rfind gives npos and npos + 1 wraps to 0, keeping the whole name.
        const std::string_view base = name.substr(name.rfind('/') + 1);
        if (base.starts_with("mca_") && base.find(".so") != std::string_view::npos) {
          static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        }
        // Any nonzero value would end the walk before the remaining objects.
        return 0;
      },
      &components);
  for (const std::string& name : components) {
    // Only one already loaded, and never unloaded: the handle is kept.
    (void)dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
#endif
}
