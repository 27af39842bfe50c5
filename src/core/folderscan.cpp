// SPDX-License-Identifier: GPL-3.0-or-later
#include "folderscan.h"

#include "filenames.h"
#include "uniquefd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace velmora {

// Walks a folder tree by descriptor and reports the AVI files in it through a callback. scanFolder
// opens the top folder and a Scanner recurses: scan reads a folder's entries, visit sorts them,
// and descend opens a subfolder and hands it back to scan. Failures to open or read a folder go to
// the error hook, and the walk goes on with what remains. The name test here hides ".x" but not
// "..x", nor ".", which scan filters itself.
bool isHiddenName(std::string_view name)
{
    return name.size() >= 2 && name[0] == '.' && name[1] != '.';
}

namespace {

// An inode number is unique only within its device, so both are compared.
struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId &) const = default;
};

class Scanner {
public:
    Scanner(const std::function<void(std::string &&)> &onFile, const ScanHooks &hooks)
        : m_onFile(onFile), m_hooks(hooks)
    {
    }

    // `fd` is an open descriptor of the folder named `path`; the scan takes
    // ownership of it.
    void scan(UniqueFd fd, const std::string &path)
    {
        struct stat self {};
        if (::fstat(fd.get(), &self) != 0)
            return failed(path, errno);
        const int dirFd = fd.get();
        // On success the stream owns the descriptor and closedir closes it, hence the release
        // below; on failure fd still owns it. dirFd stays usable for visit until closedir.
        DIR *dir = ::fdopendir(dirFd);
        if (!dir)
            return failed(path, errno);
        (void)fd.release();
        if (m_hooks.onFolder)
            m_hooks.onFolder(path);
        m_ancestors.push_back({self.st_dev, self.st_ino});
        for (;;) {
            // readdir returns null both at the end and on an error, so errno must be cleared
            // before each call to tell them apart; visit may have left it set.
            errno = 0;
            const dirent *entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0)
                    failed(path, errno);
                break;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == ".." || isHiddenName(name))
                continue;
            visit(dirFd, path, name, entry->d_type);
        }
        ::closedir(dir);
        m_ancestors.pop_back();
    }

private:
    void visit(int dirFd, const std::string &path, std::string_view name, unsigned char type)
    {
        // The listing's type spares a stat for plain files and folders; only
        // links and unknown types need one to see what they lead to.
        bool isFolder = type == DT_DIR;
        bool isFile = type == DT_REG;
        if (!isFolder && !isFile) {
            if (type != DT_LNK && type != DT_UNKNOWN)
                return; // sockets, pipes, devices
            struct stat st {};
            if (::fstatat(dirFd, std::string(name).c_str(), &st, 0) != 0)
                return; // dangling link, or not examinable
            isFolder = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
        }
        if (isFolder) {
            descend(dirFd, path + '/' + std::string(name), name);
        } else if (isFile && isAviName(name)) {
            m_onFile(path + '/' + std::string(name));
        }
    }

    void descend(int dirFd, std::string &&childPath, std::string_view name)
    {
        UniqueFd child(::openat(dirFd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!child)
            return failed(childPath, errno);
        struct stat st {};
        if (::fstat(child.get(), &st) != 0)
            return failed(childPath, errno);
        const FolderId id{st.st_dev, st.st_ino};
        // Only folders on the current path are compared, so a folder reached through two links
        // side by side is still scanned twice.
        if (std::find(m_ancestors.begin(), m_ancestors.end(), id) != m_ancestors.end())
            return; // a link back up the path: it would repeat forever
        scan(std::move(child), childPath);
    }

    void failed(const std::string &path, int error)
    {
        if (m_hooks.onError)
            m_hooks.onError(path, error);
    }

    // Held by reference: the caller's callback and hooks must outlive the scan.
    const std::function<void(std::string &&)> &m_onFile;
    const ScanHooks &m_hooks;
    std::vector<FolderId> m_ancestors;
};

} // namespace

void scanFolder(const std::string &folder, const std::function<void(std::string &&)> &onFile)
{
    scanFolder(folder, onFile, ScanHooks{});
}

void scanFolder(const std::string &folder, const std::function<void(std::string &&)> &onFile,
                const ScanHooks &hooks)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (hooks.onError)
            hooks.onError(folder, errno);
        return;
    }
    Scanner(onFile, hooks).scan(std::move(fd), folder);
}

} // namespace velmora
