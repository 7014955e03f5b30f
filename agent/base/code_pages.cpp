// Dropping the executable's resident code pages.

#include "agent/base/code_pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace jorv::code_pages {

namespace {

// The executable is the first object listed; its code is each loaded segment that may execute.
int drop_executable_code(dl_phdr_info* info, std::size_t, void*) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0 || (segment.p_flags & PF_W) != 0) continue;
    const uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
    // Read-only and file-backed: the pages come back from the file as they were.
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
  return 1;  // the executable only
}

}  // namespace

void return_code_pages() { ::dl_iterate_phdr(drop_executable_code, nullptr); }

}  // namespace jorv::code_pages
