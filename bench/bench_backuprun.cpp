// SPDX-License-Identifier: GPL-3.0-or-later
// The window's "Make a Backup" over many recordings against velmora-cli's
// --backup over the same files, in the same run, and prints the ratio of
// their times. Both make every backup anew in each round (the backups of the
// round before are removed, untimed) and flush each one to the volume.
//
//   bench_backuprun [--dir FOLDER] [--files N] [--size-kib K] [--rounds R]

#include "benchsupport.h"

#include "unit1.h"
#include "windowsupport.h"

#include <QApplication>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace bench;

namespace {

const char *const kFfmpeg = VELMORA_BENCH_FFMPEG;
const char *const kCli = VELMORA_BENCH_CLI;

struct Options {
    std::string dir = ".";
    int files = 2000;
    int sizeKiB = 700;
    int rounds = 5;
};

Options parse(int argc, char **argv)
{
    Options o;
    parseOptions(argc, argv,
                 {{"--dir", &o.dir, "FOLDER"},
                  {"--files", &o.files, "N"},
                  {"--size-kib", &o.sizeKiB, "K"},
                  {"--rounds", &o.rounds, "R"}},
                 [&] { return o.files >= 1 && o.sizeKiB >= 8 && o.rounds >= 1; });
    return o;
}

// The model recording grown to `kib` KiB with a padding chunk at its end,
// so that the copies weigh what recordings weigh.
bool grow(const std::string &model, int kib)
{
    const auto size = fs::file_size(model);
    const std::uintmax_t wanted = std::uintmax_t(kib) * 1024;
    if (size >= wanted)
        return true;
    std::ofstream out(model, std::ios::binary | std::ios::app);
    const std::uint32_t body = std::uint32_t(wanted - size - 8) & ~1u;
    out.write("JUNK", 4);
    const unsigned char length[4] = {static_cast<unsigned char>(body), static_cast<unsigned char>(body >> 8),
                                     static_cast<unsigned char>(body >> 16), static_cast<unsigned char>(body >> 24)};
    out.write(reinterpret_cast<const char *>(length), 4);
    const std::string padding(body, '\0');
    out.write(padding.data(), std::streamsize(padding.size()));
    return bool(out);
}

int removeBackups(const fs::path &top)
{
    int removed = 0;
    std::vector<fs::path> gone;
    for (const auto &entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file() && entry.path().filename().string().ends_with("_bak.avi"))
            gone.push_back(entry.path());
    for (const fs::path &p : gone)
        removed += fs::remove(p) ? 1 : 0;
    return removed;
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    ScratchFolder scratch(options.dir);
    if (scratch.path.empty())
        return 1;
    const fs::path top = scratch.path / "rec";
    fs::create_directories(top);
    const std::string model = modelRecording(kFfmpeg, scratch.path);
    if (model.empty() || !grow(model, options.sizeKiB))
        return 1;
    copyRecordings(model, top, options.files, 100, dayFolder);
    std::printf("%d recordings of %ju bytes in %s\n", options.files, fs::file_size(model), top.c_str());

    RecordingMessages messages;
    TVelmoraForm form(&messages);
    form.show();
    QCoreApplication::processEvents();
    form.FormDropFiles(&form, {QByteArray::fromStdString(top.string())});
    if (form.entryCount() != options.files) {
        std::fprintf(stderr, "the window listed %d files, not %d\n", form.entryCount(), options.files);
        return 1;
    }
    const QString allMade = QStringLiteral("Backup(s) have been created of your file(s).");

    std::vector<Method> methods{
        {"window",
         [&] {
             messages.shown.clear();
             form.btnBackupFilesClick(form.btnBackupFiles);
             return messages.shown.size() == 1 && messages.shown.first().text == allMade;
         },
         {}},
        {"velmora-cli", [&] { return run({kCli, "--backup", top.string()}) == 0; }, {}},
    };
    if (!measure(methods, options.rounds, [&] {
            removeBackups(top);
            ::sync();
            return true;
        }))
        return 1;

    const double window = median(methods[0].seconds), cli = median(methods[1].seconds);
    const double ratio = pairedRatio(methods[0].seconds, methods[1].seconds);
    std::printf("window: %s, velmora-cli: %s (medians of %d rounds)\n", seconds(window).c_str(),
                seconds(cli).c_str(), options.rounds);
    row(std::to_string(options.files) + " backups in the window", seconds(window), seconds(cli) + " velmora-cli",
        format("%.2fx", ratio), "<= 1.2x", ratio <= 1.2 ? "yes" : "no");
    removeBackups(top);
    return 0;
}
