// SPDX-License-Identifier: GPL-3.0-or-later
#include "system/trust.h"

#include "system/fileio.h"
#include "system/text.h"
#include "system/uniquefd.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Adds a '/' only where the folder lacks one, so "/" and "etc" give "/etc"; with an empty folder
// the name stays relative.
std::string joined(const std::string &folder, std::string_view name)
{
    if (folder.empty())
        return std::string(name);
    return folder + (folder.back() == '/' ? "" : "/") + std::string(name);
}

// Works on the text alone: "a/b" gives "a", "/x" gives "/", and a name without a slash gives an
// empty string.
std::string folderOfPath(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Puts the components of a link's target ahead of those still to be walked, dropping empty ones:
// with "c" waiting, "a//b/" leaves a, b, ".", c.
void pushFront(std::deque<std::string> &rest, std::string_view target)
{
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t slash = target.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? target.size() : slash;
        if (end > start)
            parts.emplace_back(target.substr(start, end - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    // The extra "." keeps the component before it from being the last one, so judgeLink insists
    // that it is a directory.
    if (!target.empty() && target.back() == '/')
        parts.emplace_back("."); // a folder is meant
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

bool readLinkAt(int dirFd, const std::string &name, std::string &target)
{
    target.assign(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    // readlinkat cuts a long target without an error, so a full buffer counts as failure. An empty
    // target fails too, which lets judgeLink read the first character unchecked.
    if (n <= 0 || std::size_t(n) >= target.size())
        return false;
    target.resize(std::size_t(n));
    return true;
}

} // namespace

// The effective user, since that is the one file permissions are checked against.
uid_t runUser() { return ::geteuid(); }

bool isRunsOwnUser(uid_t uid) { return uid == 0 || uid == runUser(); }

bool everyoneMayWrite(const struct stat &st) { return (st.st_mode & S_IWOTH) != 0; }

bool othersThanOwnerMayWrite(const struct stat &st) { return everyoneMayWrite(st) || (st.st_mode & S_IWGRP) != 0; }

// Write permission for the group is accepted here when the file's group is `sharedGroup`; write
// permission for everyone never is.
bool othersThanOwnerMayWrite(const struct stat &st, gid_t sharedGroup)
{
    return everyoneMayWrite(st) || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != sharedGroup);
}

std::string userText(uid_t uid)
{
    const std::string number = "uid " + std::to_string(uid);
    char buffer[1024];
    struct passwd entry {}, *found = nullptr;
    // An unknown user, a failed lookup or an entry too big for the buffer all end in the bare
    // number. The name goes through printablePath because it ends up in a line of output.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name && *found->pw_name)
        return printablePath(found->pw_name) + " (" + number + ")";
    return number;
}

std::string groupText(gid_t gid)
{
    const std::string number = "gid " + std::to_string(gid);
    char buffer[4096];
    struct group entry {}, *found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->gr_name && *found->gr_name)
        return printablePath(found->gr_name) + " (" + number + ")";
    return number;
}

bool writtenOnlyByTrusted(const struct stat &st, std::span<const uid_t> owners)
{
    if (othersThanOwnerMayWrite(st))
        return false;
    if (isRunsOwnUser(st.st_uid))
        return true;
    // Another user's file passes only if every listed owner is that user: for a file of uid 1000,
    // {1000} passes, while {1000, 1001} and an empty list do not.
    for (const uid_t owner : owners)
        if (owner != st.st_uid)
            return false;
    return !owners.empty();
}

bool writtenOnlyByTrusted(const struct stat &st, std::initializer_list<uid_t> owners)
{
    return writtenOnlyByTrusted(st, std::span<const uid_t>(owners.begin(), owners.size()));
}

// The sticky bit makes no difference: a folder with mode 1777 is refused because everyone may
// write to it.
bool folderVouchesFor(const struct stat &folder, uid_t owner)
{
    return S_ISDIR(folder.st_mode) && (folder.st_uid == 0 || folder.st_uid == owner)
        && !othersThanOwnerMayWrite(folder);
}

Vouch vouchesFor(const struct stat &file, uid_t owner, gid_t group)
{
    if (file.st_uid != owner && !isRunsOwnUser(file.st_uid))
        return Vouch::StrangeOwner;
    if (everyoneMayWrite(file))
        return Vouch::OthersMayWrite;
    // Write permission for everyone is ruled out above, so only a group other than `group` can
    // make this true.
    if (othersThanOwnerMayWrite(file, group))
        return Vouch::StrangeGroup;
    return Vouch::Yes;
}

std::string vouchWhy(Vouch vouch, const struct stat &file, std::string_view what)
{
    const std::string named(what);
    switch (vouch) {
    case Vouch::Yes: return {};
    case Vouch::StrangeOwner: return named + " is owned by " + userText(file.st_uid);
    case Vouch::OthersMayWrite: return named + " may be written by everyone";
    case Vouch::StrangeGroup: return named + " may be written by the group " + groupText(file.st_gid);
    }
    return {};
}

// Walks from the link to its end one component at a time, keeping the current folder open so that
// each lookup starts from the folder reached, not from a path resolved anew. Every link met is
// noted with its owner and its folder's owner. They are judged only after the walk, because the
// rule also needs the owner of the final target.
LinkJudgment judgeLink(int dirFd, const std::string &path, std::string_view name)
{
    // A path (from AT_FDCWD): its folder, reached as it is, holds the entry.
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        const std::string folder(slash == 0 ? std::string_view("/") : name.substr(0, slash));
        const UniqueFd held(folder.front() == '/' || dirFd == AT_FDCWD ? openFolderToHold(folder)
                                                                         : openFolderToHoldAt(dirFd, folder));
        if (!held)
            return {};
        // What follows the last slash holds no slash, so this recursion goes one level deep.
        return judgeLink(held.get(), path, name.substr(slash + 1));
    }
    LinkJudgment j;
    const std::string entry(name);
    struct stat st {};
    if (::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return j; // gone, or no link: the caller's own look tells
    j.link = true;

    struct Met {
        std::string path;
        uid_t owner;
        uid_t folderOwner;
    };
    std::vector<Met> met;
    // A duplicate, so that moving on closes this descriptor and not the caller's. AT_FDCWD is no
    // real descriptor and cannot be duplicated, hence the separate opening of ".".
    UniqueFd here(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (dirFd == AT_FDCWD)
        here = UniqueFd(openFolderToHold("."));
    std::string herePath = folderOfPath(path);
    std::deque<std::string> rest{entry};
    int links = 0;
    struct stat last {};
    // Leaves `refused` empty, by which linkRefusedWhy and LinkWarden::follow tell a broken link
    // from a refused one. An error of 0 becomes EIO, since readLinkAt can fail without setting
    // errno.
    const auto fail = [&](int error) {
        j.follow = false;
        j.error = error != 0 ? error : EIO;
        return j;
    };
    if (!here)
        return fail(errno);
    for (;;) {
        // Reached when the path ends in a folder already opened, as with the target "/" or one
        // ending in a slash; that folder is then the target.
        if (rest.empty()) {
            if (::fstat(here.get(), &last) != 0)
                return fail(errno);
            break;
        }
        const std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == ".")
            continue;
        struct stat s {};
        if (::fstatat(here.get(), part.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(errno);
        if (S_ISLNK(s.st_mode)) {
            // Ends loops such as a link to itself: the 41st link fails with ELOOP.
            if (++links > kMaxLinks)
                return fail(ELOOP);
            struct stat folder {};
            std::string target;
            if (::fstat(here.get(), &folder) != 0 || !readLinkAt(here.get(), part, target))
                return fail(errno);
            met.push_back({joined(herePath, part), s.st_uid, folder.st_uid});
            // An absolute target starts again at the root. A relative one goes on from `here`,
            // which is still the folder holding the link.
            if (target.front() == '/') {
                here = UniqueFd(openFolderToHold("/"));
                herePath = "/";
                if (!here)
                    return fail(errno);
            }
            pushFront(rest, target);
            continue;
        }
        // The last component is only examined, not opened, so it may be of any type.
        if (rest.empty()) {
            last = s;
            break;
        }
        if (!S_ISDIR(s.st_mode))
            return fail(ENOTDIR);
        UniqueFd next(openFolderToHoldAt(here.get(), part));
        if (!next)
            return fail(errno);
        here = std::move(next);
        herePath = joined(herePath, part);
    }
    j.targetOwner = last.st_uid;
    // Not isRunsOwnUser: a link of root's in someone else's folder is no
    // more the run's word than anyone's, as protected_symlinks has it.
    const uid_t runner = runUser();
    // A link passes when its owner is the running user, owns its folder or owns the final target.
    // Run as uid 1000, a link of 1001's in a root-owned folder is refused if it leads to a file of
    // 1000's, but passes if the file is 1001's. The first refusal met on the way is the one
    // reported.
    for (const Met &m : met) {
        if (m.owner == runner || m.owner == m.folderOwner || m.owner == last.st_uid)
            continue;
        j.follow = false;
        j.refused = m.path;
        j.refusedOwner = m.owner;
        break;
    }
    return j;
}

std::string linkRefusedWhy(const LinkJudgment &j, const std::string &path)
{
    if (j.follow)
        return {};
    if (j.refused.empty())
        return "a link that leads nowhere it can be followed";
    std::string why = "a link owned by " + userText(j.refusedOwner) +
                      ", who owns neither its folder nor what it leads to, which belongs to " +
                      userText(j.targetOwner);
    // Names the link at fault when it is a later one in the chain and not `path` itself.
    if (j.refused != path)
        why = "it leads through " + printablePath(j.refused) + ", " + why;
    return why;
}

LinkWarden::LinkWarden(std::function<void(std::string &&line)> say) : m_say(std::move(say)) {}

bool LinkWarden::follow(int dirFd, const std::string &path, std::string_view name)
{
    const LinkJudgment j = judgeLink(dirFd, path, name);
    if (j.follow)
        return true;
    // A link that leads nowhere is left out without a word, as before.
    if (j.refused.empty())
        return false;
    std::string line = "link not followed: " + printablePath(path) + " (" + linkRefusedWhy(j, path) + ")";
    {
        // The lock covers only the set of lines already said. m_say runs after it is released, so
        // a slow callback does not hold up other threads, and one that calls follow() again does
        // not deadlock.
        const std::lock_guard guard(m_mutex);
        // The whole line is the key, so the same path is reported again if the reason changes.
        if (!m_said.insert(line).second)
            return false;
    }
    m_say(std::move(line));
    return false;
}

// FAT and exFAT store no owners, and network mounts may map them, so a uid seen there says little
// about who wrote a file.
bool ownersMeanLittle(std::string_view fileSystem)
{
    for (const std::string_view name : {"nfs", "cifs", "smb", "smb2", "smbfs", "exfat", "vfat", "msdos", "ntfs"})
        if (fileSystem == name)
            return true;
    return false;
}

} // namespace velmora
