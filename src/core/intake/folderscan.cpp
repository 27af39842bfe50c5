// SPDX-License-Identifier: GPL-3.0-or-later
#include "intake/folderscan.h"

#include "intake/filenames.h"
#include "system/uniquefd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora {

bool isHiddenName(std::string_view name)
{
    return name.size() >= 2 && name[0] == '.' && name[1] != '.';
}

std::string recordingBeside(std::string_view name)
{
    constexpr std::string_view kMarks[] = {"_bak", "_conv"};
    if (!isAviName(name))
        return {};
    const std::string_view extension = fileExtension(name);
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    for (const std::string_view mark : kMarks) {
        if (stem.size() <= mark.size() || !stem.ends_with(mark))
            continue;
        std::string original(stem.substr(0, stem.size() - mark.size()));
        original += extension;
        if (suffixedName(original, mark) == name)
            return original; // "_bak.avi" is nobody's backup name
    }
    return {};
}

bool isOwnFileBeside(int dirFd, std::string_view name)
{
    const std::string original = recordingBeside(name);
    if (original.empty())
        return false;
    struct stat st {};
    if (::fstatat(dirFd, original.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
        return true;
    return ::fstatat(dirFd, (original + ".bak").c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

namespace {

// One folder's listing, kept whole so that a name can be judged by the names
// beside it: every name in one block, in the order the system listed them.
class Listing {
public:
    struct Entry {
        std::uint32_t offset;
        std::uint32_t length;
        ino_t inode;         // d_ino of the listing
        unsigned char type;  // d_type of the listing
        bool aviName;
        bool ownFile = false; // a backup or conversion output of an AVI file beside it
    };

    void add(std::string_view name, ino_t inode, unsigned char type)
    {
        m_entries.push_back({static_cast<std::uint32_t>(m_names.size()), static_cast<std::uint32_t>(name.size()),
                             inode, type, isAviName(name)});
        m_names.append(name);
    }
    [[nodiscard]] std::string_view name(const Entry &e) const { return {m_names.data() + e.offset, e.length}; }
    [[nodiscard]] const std::vector<Entry> &entries() const { return m_entries; }
    // Byte order: a string_view compares its characters as unsigned char.
    void sortByName()
    {
        std::sort(m_entries.begin(), m_entries.end(),
                  [this](const Entry &a, const Entry &b) { return name(a) < name(b); });
    }

    // Marks the files Velmora made here beside a recording: its backup
    // "clip_bak.avi" and the output of a conversion "clip_conv.avi", beside
    // a file "clip.avi", or beside "clip.avi.bak" (the recording set aside
    // by a conversion, when a run was stopped before its name was back).
    // Only names that end in one of the marks plus an AVI extension are
    // looked up, so a folder without such names costs one pass over its
    // entries.
    void markOwnFiles(int dirFd)
    {
        struct Candidate {
            std::size_t entry;
            std::string original;
        };
        std::vector<Candidate> candidates;
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i].aviName)
                if (std::string original = recordingBeside(name(m_entries[i])); !original.empty())
                    candidates.push_back({i, std::move(original)});
        if (candidates.empty())
            return;
        std::unordered_map<std::string_view, std::size_t> names;
        names.reserve(m_entries.size());
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            names.emplace(name(m_entries[i]), i);
        std::string setAside;
        for (const Candidate &c : candidates) {
            const std::string &original = c.original;
            const auto found = names.find(original);
            if (found != names.end() && isFile(dirFd, m_entries[found->second])) {
                m_entries[c.entry].ownFile = true;
                continue;
            }
            setAside.assign(original).append(".bak");
            const auto aside = names.find(setAside);
            if (aside != names.end() && isFile(dirFd, m_entries[aside->second]))
                m_entries[c.entry].ownFile = true;
        }
    }

private:
    bool isFile(int dirFd, const Entry &e) const
    {
        if (e.type == DT_REG)
            return true;
        if (e.type != DT_LNK && e.type != DT_UNKNOWN)
            return false;
        struct stat st {};
        return ::fstatat(dirFd, std::string(name(e)).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    }

    std::string m_names;
    std::vector<Entry> m_entries;
};

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId &) const = default;
};

using FileSink = std::function<void(std::string &&, std::optional<ListedIdentity>)>;

class Scanner {
public:
    Scanner(const FileSink &onFile, const ScanHooks &hooks) : m_onFile(onFile), m_hooks(hooks) {}

    // `fd` is an open descriptor of the folder named `path`; the scan takes
    // ownership of it.
    void scan(UniqueFd fd, const std::string &path)
    {
        struct stat self {};
        if (::fstat(fd.get(), &self) != 0)
            return failed(path, errno);
        const int dirFd = fd.get();
        DIR *dir = ::fdopendir(dirFd);
        if (!dir)
            return failed(path, errno);
        (void)fd.release();
        if (m_hooks.onFolder)
            m_hooks.onFolder(path);
        m_ancestors.push_back({self.st_dev, self.st_ino});
        // The whole listing first: whether a file is one of Velmora's own
        // backups or conversion outputs depends on the names beside it. The entries are then taken
        // in listing order, as they came, or in name order when asked.
        Listing listing;
        for (;;) {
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
            listing.add(name, entry->d_ino, entry->d_type);
        }
        listing.markOwnFiles(dirFd);
        if (m_hooks.inNameOrder)
            listing.sortByName();
        for (const Listing::Entry &entry : listing.entries())
            visit(dirFd, path, listing.name(entry), entry.type, ListedIdentity{self.st_dev, entry.inode},
                  entry.aviName && !entry.ownFile);
        ::closedir(dir);
        m_ancestors.pop_back();
    }

private:
    // `listed`: the entry's identity as the listing gives it, its own only
    // when the listing says it is a plain file. `listable`: an AVI name that
    // is not the backup or conversion output of a file beside it.
    void visit(int dirFd, const std::string &path, std::string_view name, unsigned char type, ListedIdentity listed,
               bool listable)
    {
        // The listing's type spares a stat for plain files and folders; only
        // links and unknown types need one to see what they lead to.
        bool isFolder = type == DT_DIR;
        bool isFile = type == DT_REG;
        if (!isFolder && !isFile) {
            if (type != DT_LNK && type != DT_UNKNOWN)
                return; // sockets, pipes, devices
            if (m_hooks.followLink && !m_hooks.followLink(dirFd, path + '/' + std::string(name), name))
                return;
            struct stat st {};
            if (::fstatat(dirFd, std::string(name).c_str(), &st, 0) != 0)
                return; // dangling link, or not examinable
            isFolder = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
        }
        if (isFolder) {
            std::string childPath = path + '/' + std::string(name);
            if (m_hooks.descend && !m_hooks.descend(childPath))
                return;
            descend(dirFd, std::move(childPath), name);
        } else if (isFile && listable) {
            m_onFile(path + '/' + std::string(name), type == DT_REG ? std::optional(listed) : std::nullopt);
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
        if (std::find(m_ancestors.begin(), m_ancestors.end(), id) != m_ancestors.end())
            return; // a link back up the path: it would repeat forever
        scan(std::move(child), childPath);
    }

    void failed(const std::string &path, int error)
    {
        if (m_hooks.onError)
            m_hooks.onError(path, error);
    }

    const FileSink &m_onFile;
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
    scanFolderIdentified(
        folder, [&](std::string &&file, std::optional<ListedIdentity>) { onFile(std::move(file)); }, hooks);
}

void scanFolderIdentified(const std::string &folder, const FileSink &onFile, const ScanHooks &hooks)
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
