// The state folder of the demonstration host: what a host driver keeps
// between runs. Every file is replaced atomically (written aside, flushed,
// then renamed over the old one), so a run that is interrupted leaves the
// old file or the new one, never half of either.
//
//   machine.secret      the simulated processor's secret: sealed data made
//                       on this "machine" unseals only with it
//   named-data.bin      the device's named host data (calibration values,
//                       calibration marks, "POA_UUID", the dump certificate)
//   bridge-flash.bin    the simulated bridge's flash (its boot-scan record)
//   relying-party.key   the key the relying party checks authentication
//                       values with, and its sealed form for the enclave
//   dump-tool.key       the authorised dump tool's RSA key (pictures)
//   touches             a counter, so that every touch is a new impression
//   templates/NAME.tpl  one sealed template per enrolled finger
//   lock                locked (flock) by the run that uses the folder, so
//                       that two runs never write it at once
#ifndef YV_TOOLS_DEMO_DEMO_STORE_H
#define YV_TOOLS_DEMO_DEMO_STORE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace demo {

using Bytes = std::vector<uint8_t>;
using NamedData = std::vector<std::pair<std::u16string, Bytes>>;

// Template names become file names: letters, digits, '-' and '_', at most
// 32 of them, so that no name can reach outside the templates folder.
bool ValidTemplateName(const std::string& name);

// Makes a folder when it is missing.
bool CreateFolder(const std::string& path, std::string* error);

// A whole file written aside, flushed, then renamed over `path`; the file
// is the user's alone (0600).
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

class StateStore {
public:
    explicit StateStore(std::string folder) : folder_(std::move(folder)) {}
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::string& folder() const { return folder_; }
    bool Exists() const;
    // Why the folder cannot be used as it is, in a sentence; empty when it
    // is a folder that can be read.
    std::string Problem() const;
    // Makes the folder (and its templates folder) when it is missing.
    bool Create(std::string* error) const;
    // Takes the folder for this run, or says that another run holds it; the
    // lock goes with the store (or the process).
    bool Lock(std::string* error);

    // Whole files; false when missing or unreadable.
    bool Read(const std::string& name, Bytes* bytes) const;
    // Why a file that is there cannot be read; empty when it can be, or
    // when it is missing. A file that was not read is not made anew over
    // one that is merely unreadable.
    std::string Unreadable(const std::string& name) const;
    bool Write(const std::string& name, const Bytes& bytes, std::string* error) const;

    bool ReadNamedData(NamedData* data, std::string* error) const;
    bool WriteNamedData(const NamedData& data, std::string* error) const;

    // The next touch number (and the counter moved past it).
    uint32_t NextTouch();

    std::vector<std::string> TemplateNames() const;
    bool HasTemplate(const std::string& name) const;
    bool ReadTemplate(const std::string& name, Bytes* sealed) const;
    bool WriteTemplate(const std::string& name, const Bytes& sealed, std::string* error) const;
    bool DeleteTemplate(const std::string& name, std::string* error) const;

private:
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    std::string folder_;
    int lock_ = -1;
};

}  // namespace demo

#endif
