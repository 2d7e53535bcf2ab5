/*
 * Walks a directory tree depth-first, calling a visitor once for each directory that can be
 * listed. The visitor gets the directory's path, its path relative to the top and the names of its
 * non-directory entries. Subdirectories reached through symbolic links are not entered. Each
 * directory is listed with the interpreter lock released, then visited with the lock held while
 * its descriptor is still open, so `size_at` can stat entries relative to it. Directories that
 * cannot be opened or read are skipped together with their subtrees.
 */
#include "tarv/dirwalk.hpp"

#include <pybind11/pybind11.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarv {
namespace py = pybind11;

namespace {

// `os.path.join(path, name)` for a name without separators.
std::string join(const std::string &path, const std::string &name) {
    // An empty path gives just the name, and a trailing slash is not doubled: "a/" and "b" give
    // "a/b".
    if (path.empty() || path.back() == '/') return path + name;
    return path + "/" + name;
}

// A subdirectory found while listing; `link` marks one reached through a symbolic link, which the
// walk does not descend into.
struct Subdir {
    std::string name;
    bool link;
};

// Lists one directory into `dir.files` and `subdirs`; on success `*handle` stays open for the
// visit. Runs without the interpreter lock. False when the directory cannot be listed.
bool list_directory(WalkedDir &dir, std::vector<Subdir> &subdirs, DIR **handle) {
    // O_CLOEXEC keeps the descriptor from leaking into child processes started while the walk
    // runs.
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    for (;;) {
        // readdir returns null both at the end of the listing and on error; errno, cleared before
        // each call, tells the two apart.
        errno = 0;
        struct dirent *entry = readdir(d);
        if (entry == nullptr) {
            if (errno != 0) {
                closedir(d);
                return false;
            }
            break;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool is_dir = false, link = false;
        if (entry->d_type == DT_DIR) {
            is_dir = true;
        } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            if (is_dir) {
                struct stat own;
                link = entry->d_type == DT_LNK ||
                       (fstatat(fd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode));
            }
        }
        if (is_dir) subdirs.push_back({name, link});
        else dir.files.emplace_back(name);
    }
    // From here the descriptor belongs to the DIR stream; closedir in the caller closes both.
    dir.fd = fd;
    *handle = d;
    return true;
}

}  // namespace

void walk_tree(const std::string &top, const std::function<void(const WalkedDir &)> &visit) {
    struct Pending {
        std::string path, relative;
    };
    // The top has an empty relative path, and each subdirectory's relative path ends in a slash,
    // for example "a/b/".
    std::vector<Pending> stack{{top, ""}};
    while (!stack.empty()) {
        Pending next = std::move(stack.back());
        stack.pop_back();
        WalkedDir dir;
        dir.path = std::move(next.path);
        dir.relative = std::move(next.relative);
        std::vector<Subdir> subdirs;
        DIR *handle = nullptr;
        bool listed;
        {
            // The lock is released only around the system calls; the visitor below always runs
            // with it held.
            py::gil_scoped_release unlocked;
            listed = list_directory(dir, subdirs, &handle);
        }
        // A directory that cannot be listed, the top included, is skipped with its whole subtree
        // and raises no error.
        if (!listed) continue;
        try {
            visit(dir);
        } catch (...) {
            closedir(handle);
            throw;
        }
        closedir(handle);
        // Pushed in reverse, so that they are visited in listing order.
        for (size_t i = subdirs.size(); i-- > 0;) {
            if (subdirs[i].link) continue;
            stack.push_back({join(dir.path, subdirs[i].name), dir.relative + subdirs[i].name + "/"});
        }
    }
}

// Follows symbolic links; gives -1 when the entry is missing or cannot be stat'ed.
long long size_at(int dirfd, const std::string &name) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, 0) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

}  // namespace tarv
