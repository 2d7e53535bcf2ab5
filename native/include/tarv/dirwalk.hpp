// A directory-tree walk in native code that visits what `os.walk(top)` yields.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarv {

/// One directory of a walk: its path (`top` joined with the directory names, as
/// `os.path.join` joins), its path below `top` ("" for `top` itself, else ending in
/// "/"), an open descriptor for `*at` calls on its entries (valid during the visit
/// only), and the names of its entries that are not directories, in listing order.
struct WalkedDir {
    std::string path;
    std::string relative;
    int fd = -1;
    std::vector<std::string> files;
};

/// Walks the tree under `top` (file-system bytes) as `os.walk(top)` with its defaults does:
/// top-down, depth first in listing order; an entry is a directory when it is one after
/// following links (an entry whose status cannot be read is not); links to directories are
/// listed among the directories but not descended into; a directory that cannot be opened,
/// or whose listing fails part-way, is left out without a message. Calls `visit` once per
/// directory, with the interpreter lock held; the listing runs with the lock released.
/// An exception thrown by `visit` ends the walk and reaches the caller.
void walk_tree(const std::string &top, const std::function<void(const WalkedDir &)> &visit);

/// `stat` of `name` in the directory open as `dirfd`, following links; the size in bytes,
/// or -1 when the status cannot be read. Call without the interpreter lock.
long long size_at(int dirfd, const std::string &name);

}  // namespace tarv
