// Where a run's pictures and dump files may go. Never into the state folder
// (they would sit among the templates and keys, and a dump folder takes a
// copy of the dump tool's key), by whatever path it is named: the folders
// are compared by device and inode, not by name, and a folder not made yet
// by where it would be made. And never into a folder that holds another
// state folder's pictures or dump files: each is marked as one state
// folder's (a dump folder by the copy of that folder's dump tool key, a
// pictures folder by a fingerprint of its public half), and a run of
// another state folder is refused before it makes or changes anything.
#ifndef YV_TOOLS_DEMO_OUTPUT_FOLDERS_H
#define YV_TOOLS_DEMO_OUTPUT_FOLDERS_H

#include <string>

#include "tools/demo/demo_store.h"
#include "tools/dump/host_key.h"

namespace demo {

// In a pictures folder: the mark of the state folder whose pictures it holds.
inline constexpr char kPicturesMarkFile[] = "state-folder.id";
// What the mark is, for reading it: a SHA-256 in hexadecimal and a newline.
extern const cli::FileKind kPicturesMarkKind;
// A dump folder's copy of the dump tool's key, for reading it.
extern const cli::FileKind kDumpKeyCopyKind;

// The mark a state folder leaves in its pictures folder: SHA-256 of its dump
// tool key's modulus, in hexadecimal (nothing secret).
Bytes PicturesMark(const dump_tool::HostKey& key);

// Why `folder`, given with `option`, cannot take the run's files: it is
// the state folder or lies inside it, or it (or a folder it would be made
// in) is not a folder. Empty when it can. It reads, and makes nothing.
std::string OutputFolderPlace(const std::string& option, const std::string& folder, const std::string& state);

// Why the run's output folders cannot be used with the state folder of
// `store`: their place, or files of another state folder in them (see
// ForeignPictures and ForeignDumpFiles). Empty when they can. It reads,
// and makes nothing, so that a refused run leaves no trace.
std::string OutputFoldersProblem(const StateStore& store, const std::string& pictures, const std::string& dump_files);

// Why `pictures` cannot take the pictures of the state folder `state`, whose
// mark is `own` (empty while it has none) and which has made `made` touches:
// it is marked as another's, or it has no mark and holds pictures numbered
// beyond `made` (this run's would take their names), or its mark cannot be
// read. Empty when it can, with *marked saying whether it carries a mark
// (then `own`) and *last the highest touch pictured there.
std::string PicturesFolderProblem(const std::string& pictures, const Bytes& own, const std::string& state,
                                  uint32_t made, bool* marked, uint32_t* last);

// The sentences that refuse a folder of another state folder's pictures:
// one marked as another's, and one without a mark whose pictures are
// numbered beyond this state folder's touches.
std::string ForeignPictures(const std::string& pictures, const std::string& state);
std::string PicturesBeyondTouches(const std::string& pictures, uint32_t last, const std::string& state, uint32_t made);
std::string ForeignDumpFiles(const std::string& dump_files, const std::string& state);

}  // namespace demo

#endif
