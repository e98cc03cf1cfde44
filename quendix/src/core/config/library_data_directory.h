#ifndef QUENDIX_SRC_CORE_CONFIG_LIBRARY_DATA_DIRECTORY_H_
#define QUENDIX_SRC_CORE_CONFIG_LIBRARY_DATA_DIRECTORY_H_

#include <string>

namespace zq {

// The directory the library keeps its own files in when the host named none:
// $XDG_CACHE_HOME/quendix, else $HOME/.cache/quendix; "" when neither is set
// to an absolute path. Names that a configuration document gives for the
// cache or log directory are confined to one level below it.
std::string LibraryDataDirectory();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_LIBRARY_DATA_DIRECTORY_H_
