#include "tools/demo/output_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tools/cli/counted.h"
#include "tools/demo/pictures.h"
#include "tools/dump/tool_crypto.h"

namespace demo {
namespace {

// An open folder (O_PATH: nothing is read through it), closed with it.
class FolderHandle {
public:
    explicit FolderHandle(int fd = -1) : fd_(fd) {}
    ~FolderHandle() {
        if (fd_ >= 0) close(fd_);
    }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    void Reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

int OpenFolderAt(int at, const char* name) { return openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC); }

bool SameFolder(int a, int b) {
    struct stat first, second;
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Where a path leads, as the kernel would walk it and as a folder would be
// made there (parents first, as `mkdir -p` makes them): the deepest folder
// that exists on the way, and the names below it that are not made yet.
struct Place {
    FolderHandle deepest;
    std::vector<std::string> to_make;
    std::string not_folder;  // the first path on the way that is there but is no folder
    mode_t not_folder_mode = 0;
};

void Locate(const std::string& path, Place* place) {
    place->deepest.Reset(OpenFolderAt(AT_FDCWD, path[0] == '/' ? "/" : "."));
    size_t start = 0;
    while (start <= path.size() && place->not_folder.empty() && place->deepest.get() >= 0) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (!place->to_make.empty()) {
            // Below a folder not made yet, ".." is taken by name, as it is
            // when the folders are made one after the other.
            if (name == "..") {
                place->to_make.pop_back();
            } else {
                place->to_make.push_back(name);
            }
            continue;
        }
        const int next = OpenFolderAt(place->deepest.get(), name.c_str());
        if (next >= 0) {
            place->deepest.Reset(next);
            continue;
        }
        struct stat info;
        if (errno == ENOTDIR && fstatat(place->deepest.get(), name.c_str(), &info, 0) == 0) {
            place->not_folder = path.substr(0, end);
            place->not_folder_mode = info.st_mode;
        } else {
            place->to_make.push_back(name);
        }
    }
}

// Whether `place` is the folder `folder` or lies below it, walking up
// by "..": the folder's device and inode, not its name, count.
bool BelowOrAt(const Place& place, int folder) {
    FolderHandle at(dup(place.deepest.get()));
    while (at.get() >= 0) {
        if (SameFolder(at.get(), folder)) return true;
        FolderHandle parent(OpenFolderAt(at.get(), ".."));
        if (parent.get() < 0 || SameFolder(parent.get(), at.get())) return false;  // the root
        at.Reset(dup(parent.get()));
    }
    return false;
}

std::string Trimmed(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return trimmed;
}

// The state folder's own mark, or nothing when it has no dump tool key yet
// (or one that does not load).
Bytes OwnPicturesMark(const StateStore& store) {
    Bytes file;
    std::string unused;
    if (store.Read(state_file::kDumpToolKey, &file, &unused) != ReadOutcome::kRead) return {};
    dump_tool::HostKey key;
    return key.Parse(file, store.Path(state_file::kDumpToolKey), &unused) ? PicturesMark(key) : Bytes();
}

std::string DumpFilesProblem(const StateStore& store, const std::string& dump_files) {
    Bytes there;
    std::string error;
    const ReadOutcome read =
        cli::ReadWholeFile(dump_files + "/" + state_file::kDumpToolKey, kDumpKeyCopyKind, cli::Owner::kProgram, &there,
                           &error);
    if (read == ReadOutcome::kFailed) return error;
    if (read == ReadOutcome::kMissing) return {};
    Bytes own;
    if (store.Read(state_file::kDumpToolKey, &own, &error) == ReadOutcome::kRead && own == there) return {};
    return ForeignDumpFiles(dump_files, store.folder());
}

}  // namespace

const cli::FileKind kPicturesMarkKind{"the mark of the state folder whose pictures these are", kDigestMarkBytes};
const cli::FileKind kDumpKeyCopyKind{"a copy of the dump tool's key", dump_tool::kMaxKeyFileBytes};

Bytes PicturesMark(const dump_tool::HostKey& key) {
    const Bytes modulus = key.Modulus();
    const std::string text = dump_tool::Hex(dump_tool::Sha256(modulus.data(), modulus.size())) + "\n";
    return Bytes(text.begin(), text.end());
}

std::string OutputFolderPlace(const std::string& option, const std::string& folder, const std::string& state) {
    Place output;
    Locate(folder, &output);
    if (!output.not_folder.empty()) {
        const std::string kind = cli::KindInWords(output.not_folder_mode);
        if (Trimmed(output.not_folder) == Trimmed(folder)) {
            return folder + " is " + kind + ", not a folder: give " + option + " a folder";
        }
        return "cannot make " + folder + ": " + output.not_folder + " is " + kind + ", not a folder";
    }
    Place state_place;
    Locate(state, &state_place);
    if (output.deepest.get() < 0 || state_place.deepest.get() < 0 || !state_place.not_folder.empty()) return {};
    const std::vector<std::string>& state_to_make = state_place.to_make;
    bool inside = false;
    if (state_to_make.empty()) {
        inside = BelowOrAt(output, state_place.deepest.get());
    } else {
        // A state folder not made yet holds what is to be made below it.
        inside = SameFolder(output.deepest.get(), state_place.deepest.get()) &&
                 output.to_make.size() >= state_to_make.size() &&
                 std::equal(state_to_make.begin(), state_to_make.end(), output.to_make.begin());
    }
    if (!inside) return {};
    const bool same = output.to_make.size() == state_to_make.size() &&
                      (!state_to_make.empty() || SameFolder(output.deepest.get(), state_place.deepest.get()));
    return option + " " + folder + (same ? " is the state folder" : " lies inside the state folder " + state) +
           ": give it a folder of its own, outside the state folder";
}

std::string OutputFoldersProblem(const StateStore& store, const std::string& pictures, const std::string& dump_files) {
    for (const auto& [option, folder] : {std::pair{"--pictures", &pictures}, std::pair{"--dump-files", &dump_files}}) {
        if (folder->empty()) continue;
        if (std::string place = OutputFolderPlace(option, *folder, store.folder()); !place.empty()) return place;
    }
    if (!pictures.empty()) {
        bool marked = false;
        uint32_t last = 0;
        const std::string problem = PicturesFolderProblem(pictures, OwnPicturesMark(store), store.folder(),
                                                          store.TouchesMade(), &marked, &last);
        if (!problem.empty()) return problem;
    }
    return dump_files.empty() ? std::string() : DumpFilesProblem(store, dump_files);
}

std::string PicturesFolderProblem(const std::string& pictures, const Bytes& own, const std::string& state,
                                  uint32_t made, bool* marked, uint32_t* last) {
    Bytes there;
    std::string error;
    const ReadOutcome read =
        cli::ReadWholeFile(pictures + "/" + kPicturesMarkFile, kPicturesMarkKind, cli::Owner::kProgram, &there, &error);
    if (read == ReadOutcome::kFailed) return error;
    *marked = read == ReadOutcome::kRead;
    *last = LastTouchPictured(pictures);
    if (*marked) return !own.empty() && there == own ? std::string() : ForeignPictures(pictures, state);
    // A folder without a mark (none yet, or from before folders were
    // marked): its pictures may be this state folder's, as long as their
    // touch numbers are.
    return *last > made ? PicturesBeyondTouches(pictures, *last, state, made) : std::string();
}

std::string ForeignPictures(const std::string& pictures, const std::string& state) {
    return pictures + " holds the pictures of another state folder (its " + kPicturesMarkFile +
           " is not the mark of " + state + "): this run's pictures would sit among theirs; give --pictures a "
           "folder of its own";
}

std::string PicturesBeyondTouches(const std::string& pictures, uint32_t last, const std::string& state, uint32_t made) {
    return pictures + " holds pictures up to touch " + std::to_string(last) + ", and " + state + " has made " +
           cli::Counted(made, "touch", "touches") + " so far: they are another state folder's (or its touch counter went back), and this run's pictures "
           "would take their names; give --pictures a folder of its own";
}

std::string ForeignDumpFiles(const std::string& dump_files, const std::string& state) {
    return dump_files + " holds the image-dump files of another state folder (" + dump_files + "/" +
           state_file::kDumpToolKey + " is not the dump tool's key of " + state +
           "): its records open only with that key, so this run leaves the folder alone; give --dump-files a "
           "folder of its own";
}

}  // namespace demo
