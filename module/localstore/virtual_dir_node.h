// One entry (file or folder) of the directory index, and the JSON form of a
// tree that serves both dirinfo.json and the cloud store's tree answer.
//
// An entry owns its children; destroying it destroys its subtree. Children
// keep their insertion order (files and folders mixed); a folder also keeps
// an index by name beside the list so that lookups in large folders do not
// scan it. Entries have no lock: the engine uses them with its lock held,
// and the directory manager replaces the tree under the same lock.
//
// Decoding treats its input as untrusted: a folder whose required members
// are missing, null or not of the container type the format needs is left
// out (at the top the whole decode fails); a file without its required
// members, or whose value is not an object or whose "location" is not a
// string, is skipped. Integers and booleans are read with json-c's lenient
// conversions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct json_object;

// The deepest folder level below the root that the index holds. A local
// cache path has at most 4096 bytes and each level takes at least two of
// them, so no cache file can lie deeper; keeping the tree this shallow also
// bounds the recursion of the codec and the merge.
constexpr int kMaxFolderDepth = 2048;

// The json-c nesting limit that a document of kMaxFolderDepth levels needs:
// the document, per level a folder object and its "foldertree", then the
// deepest folder, its "filelist" and a file object, plus json-c's own one.
constexpr int kTreeJsonDepth = 2 * kMaxFolderDepth + 5;

class VirtualDirNode {
 public:
  using ChildList = std::vector<std::unique_ptr<VirtualDirNode>>;

  VirtualDirNode();
  VirtualDirNode(bool bIsFolder, std::u16string strName, int32_t nBuildTime, int32_t nUpdateTime,
                 int32_t nFileSize, bool bStale, bool bDirty);
  VirtualDirNode(bool bIsFolder, std::u16string strName, int32_t nBuildTime, int32_t nUpdateTime,
                 int32_t nFileSize, std::string strLocation, bool bStale, bool bDirty);
  VirtualDirNode(const VirtualDirNode&) = delete;
  VirtualDirNode& operator=(const VirtualDirNode&) = delete;
  ~VirtualDirNode();

  bool IsFolder() const { return isFolder; }
  std::u16string GetEntryName() const { return name; }
  int32_t GetBuildTime() const { return buildtime; }
  int32_t GetUpdateTime() const { return updatetime; }
  void SetUpdateTime(int32_t nUpdateTime) { updatetime = nUpdateTime; }
  int32_t GetFileSize() const { return fsize; }
  void SetFileSize(int32_t nFileSize) { fsize = nFileSize; }
  bool IsStale() const { return stale; }
  void SetStale(bool bStale) { stale = bStale; }
  bool IsDirty() const { return dirty; }
  void SetDirty(bool bDirty) { dirty = bDirty; }
  std::string GetHost() const { return location; }
  // A file that a tree answer brought (it has a storage location) and that
  // was neither downloaded nor written since: this machine holds no copy of
  // its updatetime's version. dirinfo.json keeps no stale flag, so such a
  // file is saved with updatetime 0, and the next merge finds it stale again.
  bool IsCloudOnlyVersion() const { return !isFolder && stale && !dirty && !location.empty(); }
  void SetHost(const std::string& strHost) { location = strHost; }
  // A dirty file whose local change was made while an upload of older
  // data was on its way, or whose upload failed without a sure answer: the
  // cloud may hold that data under a stamp the entry never learnt. Kept in dirinfo.json ("unconfirmedupload",
  // written only when set), so that the merge after a crash uploads the
  // local copy instead of taking the new stamp for a change made elsewhere.
  bool HasUnconfirmedUpload() const { return unconfirmedupload; }
  void SetUnconfirmedUpload(bool bUnconfirmed) { unconfirmedupload = bUnconfirmed; }
  // A dirty file whose upload the store refused for good (too large, a
  // name it does not take): the store's reason, with its limit where it
  // named one; empty otherwise. Kept in dirinfo.json ("refused", written
  // only when set; older readers ignore the member and see a dirty file),
  // so that later starts do not send it again. A local write clears it.
  const std::string& GetRefusal() const { return refused; }
  void SetRefusal(std::string strReason) { refused = std::move(strReason); }
  bool IsRefused() const { return !refused.empty(); }
  // When this machine last changed what the entry knows of the cloud (an
  // upload's answer), on the directory manager's change counter; 0 for
  // none since the tree was loaded. Not saved.
  uint64_t GetChangeGeneration() const { return changegeneration; }
  void SetChangeGeneration(uint64_t nGeneration) { changegeneration = nGeneration; }
  const ChildList& GetChildren() const { return children; }

  // Appends a new child whose own fields are copied from oEntry (never its
  // children) and returns it.
  VirtualDirNode* AddChild(const VirtualDirNode& oEntry);
  // Removes (and destroys) that child; false when it is not one of this
  // entry's.
  bool RemoveChild(const VirtualDirNode* pChild);
  // The first (or, with bLast, the last) child of that name in list order;
  // null when there is none.
  VirtualDirNode* FindChild(const std::u16string& strName, bool bLast = false) const;

  // New json-c objects, owned by the caller (json_object_put).
  json_object* FileToJson() const;
  json_object* FolderToJson() const;
  json_object* BuildDirInfoJson() const;
  // The text json-c writes for BuildDirInfoJson() (plain, slashes escaped),
  // produced without building the document: saving a large index then needs
  // about the size of the text, not a json-c object per member.
  std::string BuildDirInfoText() const;
  // The same text handed to fnPiece in order, in pieces of about
  // nPieceBytes, so that the whole text is never held at once. False when
  // fnPiece refused a piece (nothing more is written then).
  bool WriteDirInfoText(const std::function<bool(const std::string&)>& fnPiece, size_t nPieceBytes) const;

  // Decodes one folder object: as a new child of pParent, or, without a
  // parent, into this entry (its stale flag is kept). The flags of this
  // machine's own state ("dirty", "unconfirmedupload", "refused") are taken only with
  // bLocalState (dirinfo.json). False when the folder is rejected; nothing
  // of it was added then.
  bool ParseFolderJson(VirtualDirNode* pParent, const std::u16string& strName, json_object* pObject,
                       bool bLocalState);
  // Decodes the folder object found under "/" of dirinfo.json into this
  // (root) entry.
  bool ParseDirInfoJson(json_object* pObject);
  // The same for the "/" of a tree answer: what the cloud says of this
  // machine's local state is not taken, every entry comes clean.
  bool ParseTreeAnswerJson(json_object* pObject);

 private:
  struct TextSink;
  void AppendFileText(std::string& strOut) const;
  void AppendFolderText(TextSink& sink) const;

  bool isFolder;
  std::u16string name;
  int32_t buildtime;
  int32_t updatetime;
  int32_t fsize;
  bool stale;
  std::string location;
  bool dirty;
  bool unconfirmedupload = false;
  std::string refused;
  uint64_t changegeneration = 0;
  ChildList children;
  // Children by name, each list in insertion order; built on the first
  // AddChild.
  std::unique_ptr<std::unordered_map<std::u16string, std::vector<VirtualDirNode*>>> m_pChildIndex;
};

// Parses exactly one JSON text of nLen bytes (trailing white space allowed)
// with json-c's nesting limited to nMaxDepth; null when it is not valid.
json_object* ParseJsonDocument(const char* pText, size_t nLen, int nMaxDepth);
