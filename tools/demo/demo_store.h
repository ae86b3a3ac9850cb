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

class StateStore {
public:
    explicit StateStore(std::string folder) : folder_(std::move(folder)) {}

    const std::string& folder() const { return folder_; }
    bool Exists() const;
    // Makes the folder (and its templates folder) when it is missing.
    bool Create(std::string* error) const;

    // Whole files; false when missing or unreadable.
    bool Read(const std::string& name, Bytes* bytes) const;
    bool Write(const std::string& name, const Bytes& bytes, std::string* error) const;

    bool ReadNamedData(NamedData* data, std::string* error) const;
    bool WriteNamedData(const NamedData& data, std::string* error) const;

    // The next touch number (and the counter moved past it).
    uint32_t NextTouch();

    std::vector<std::string> TemplateNames() const;
    bool ReadTemplate(const std::string& name, Bytes* sealed) const;
    bool WriteTemplate(const std::string& name, const Bytes& sealed, std::string* error) const;
    bool DeleteTemplate(const std::string& name, std::string* error) const;

private:
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    std::string folder_;
};

}  // namespace demo

#endif
