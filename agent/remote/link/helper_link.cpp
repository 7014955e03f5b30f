// The text of an I/O error on the helper link.

#include "agent/remote/link/helper_link.h"

#include "agent/process/child.h"

namespace jorv {

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace jorv
