// The one compiled copy of Boost.Asio (with its TLS layer) and Beast the whole tree links.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
