// The state folder of the demonstration host: what a host driver keeps
// between runs. Every file is replaced atomically (written aside, flushed,
// then renamed over the old one), so a run that is interrupted leaves the
// old file or the new one, never half of either.
//
//   machine.secret       the simulated processor's secret: sealed data made
//                        on this "machine" unseals only with it
//   named-data.bin       the device's named host data (calibration values,
//                        calibration marks, "POA_UUID", the dump certificate)
//   bridge-flash.bin     the simulated bridge's flash (its boot-scan record)
//   relying-party.key    the key the relying party checks authentication
//   relying-party.sealed values with, and its sealed form for the enclave
//   dump-tool.key        the authorised dump tool's RSA key (pictures)
//   touches              a counter, so that every touch is a new impression
//   provisioning.id      which build's provisioned keys made the folder: a
//                        fingerprint of their public halves, not a secret
//   templates/NAME.tpl   one sealed template per enrolled finger
//   demo-templates.sha256  the templates the demonstration stored (below)
//   lock                 locked (flock) by the run that uses the folder, so
//                        that two runs never write it at once
//
// Every path of the folder is looked at before a run uses it: one of the
// wrong kind (a folder where a file belongs, a named pipe, a symbolic
// link, ...) is named with what it should be, and the run goes no further.
// No path of the folder is ever followed through a link, and no file is
// read beyond the largest size a valid one has.
#ifndef YV_TOOLS_DEMO_DEMO_STORE_H
#define YV_TOOLS_DEMO_DEMO_STORE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/cli/files.h"

namespace demo {

using cli::Bytes;
using cli::CreateFolder;
using cli::NewFileOutcome;
using cli::ReadOutcome;

// A new file of the run (a picture, a dump file, a folder's mark), for its
// owner alone, written whole before an interruption ends the run.
NewFileOutcome WriteNewFile(const std::string& path, const Bytes& bytes, std::string* why);

using NamedData = std::vector<std::pair<std::u16string, Bytes>>;

// The files of the state folder that the session reads and writes itself.
namespace state_file {
inline constexpr char kMachineSecret[] = "machine.secret";
inline constexpr char kBridgeFlash[] = "bridge-flash.bin";
inline constexpr char kRelyingPartyKey[] = "relying-party.key";
inline constexpr char kRelyingPartySealed[] = "relying-party.sealed";
inline constexpr char kDumpToolKey[] = "dump-tool.key";
inline constexpr char kProvisioning[] = "provisioning.id";
inline constexpr char kTouches[] = "touches";
inline constexpr char kDemoTemplates[] = "demo-templates.sha256";
}  // namespace state_file

// A mark the folders keep (the provisioned keys', a pictures folder's): a
// SHA-256 in hexadecimal and a line end.
inline constexpr uint64_t kDigestMarkBytes = 2 * 32 + 1;

// Template names become file names: letters, digits, '-' and '_', at most
// 32 of them, so that no name can reach outside the templates folder.
bool ValidTemplateName(const std::string& name);

class StateStore {
public:
    explicit StateStore(std::string folder) : folder_(std::move(folder)) {}
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::string& folder() const { return folder_; }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    // Nothing is there yet.
    bool Missing() const;
    // Why the folder cannot be used as it is, in a sentence: it is missing
    // or not a folder, or one of its paths is of the wrong kind. Empty when
    // it can be read.
    std::string Problem() const;
    // Makes the folder (and its templates folder) when it is missing, once
    // every path already in it is of its kind.
    bool Create(std::string* error) const;
    // Takes the folder for this run, or says that another run holds it; the
    // lock goes with the store (or the process).
    bool Lock(std::string* error);

    // A whole file of the folder (see ReadWholeFile).
    ReadOutcome Read(const std::string& name, Bytes* bytes, std::string* error) const;
    bool Write(const std::string& name, const Bytes& bytes, std::string* error) const;

    bool ReadNamedData(NamedData* data, std::string* error) const;
    bool WriteNamedData(const NamedData& data, std::string* error) const;

    // The touches made with this folder so far: 0 for a folder without a
    // counter, or with one that is not a count (`damaged` says which).
    uint32_t TouchesMade(bool* damaged = nullptr) const;
    // The sentence that names a damaged counter.
    std::string DamagedTouchCounter() const;
    // The counter set to `made` touches.
    bool SetTouchesMade(uint32_t made, std::string* error) const;
    // The next touch number, and the counter moved past it; refused when
    // the counter is damaged.
    bool NextTouch(uint32_t* touch, std::string* error);

    std::vector<std::string> TemplateNames() const;
    // The file of the template of `name`.
    std::string TemplatePath(const std::string& name) const;
    bool HasTemplate(const std::string& name) const;
    ReadOutcome ReadTemplate(const std::string& name, Bytes* sealed, std::string* error) const;
    bool WriteTemplate(const std::string& name, const Bytes& sealed, std::string* error);
    // Has every template written from now on listed in the file `mark` of
    // the folder before it is written: its SHA-256 and its path, a line
    // each, as sha256sum prints them. The mark is replaced whole and lists
    // this store's templates alone. However the run ends, even killed, a
    // template it stored is listed, so that whoever asked for the mark can
    // tell the templates of the run from any other (scripts/demo.sh clears
    // only those). A template that cannot be listed is not written.
    void MarkTemplatesIn(const std::string& mark) { template_mark_ = mark; }
    bool DeleteTemplate(const std::string& name, std::string* error) const;

private:
    // The first path of the folder that is not of its kind, in a sentence.
    std::string WrongKinds() const;
    // Replaces the file `name` (a path in the folder) whole, never through
    // a link; `holds` says what it holds.
    bool Replace(const std::string& name, const std::string& holds, const Bytes& bytes, std::string* error) const;

    std::string folder_;
    int lock_ = -1;
    std::string template_mark_;  // empty: templates are not listed
    std::string marked_;         // the lines of the mark so far
};

}  // namespace demo

#endif
