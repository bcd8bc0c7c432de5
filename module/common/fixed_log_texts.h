// The fixed log texts of failed conditions, in one table.
//
// These texts are part of the module's interface: operators search logs for
// them and tools match them, so each stays byte for byte as it stands. They
// read like conditions in source code, and many of them no longer match the
// code that logs them (other names, a condition that covers more or fewer
// cases, a text shared by several checks). That is on purpose: do not
// "correct" one to fit its call site, and do not reword one. The comment of
// each says when it is logged. A new check with a text of its own logs that
// text at its call site; it does not belong here.
//
// Constants only: any thread.
#pragma once

namespace fixed_log {

// StoreReadFile.

// App id 0, or no path or no callback. (The worker's state is not part of
// this check.)
inline constexpr char16_t kReadArgumentsRefused[] =
    u"StoreReadFile==if (!appid || !pstrPath || !pCallback || !IsThreadRunning())";
// A read answered locally because the worker is not running or a task of
// the path is queued; a delete refused because a task of the path is queued.
inline constexpr char16_t kTaskPending[] = u"if (IsTaskPending(strPath))";
// The local answers of a read when the local copy cannot be read, by the
// reason the read was answered locally: the worker is stopped or a task is
// queued; the index entry does not call for a download; the host went
// offline; the worker could not send the download.
inline constexpr char16_t kLocalAnswerAfterTaskPendingFailed[] =
    u"if (IsTaskPending(strPath))==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))";
inline constexpr char16_t kLocalAnswerByChoiceFailed[] =
    u"if (bReadLocally)==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))";
inline constexpr char16_t kLocalAnswerOfflineFailed[] =
    u"if (!IsOnline())==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))";
inline constexpr char16_t kLocalAnswerUnsentDownloadFailed[] =
    u"DoReadFile==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))";
// The answer after a download (failed, or whose name cannot be kept) when
// the local copy cannot be read.
inline constexpr char16_t kLocalAnswerAfterDownloadFailed[] =
    u"if(it->second.pCallback)==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))";

// StoreWriteFile, StoreDeleteFile and the uploads of a tree merge.

// A write with app id 0, no path, no data or no bytes (the worker's state
// and the online state are not part of this check); a merge's upload of an
// empty path.
inline constexpr char16_t kWriteArgumentsRefused[] =
    u"if (!appid || !pstrPath || !pData || !ulDataLen || !IsThreadRunning() || !IsOnline())";
// A written file kept locally without an upload queued: no storage host
// known, or the host offline.
inline constexpr char16_t kNoUploadHost[] = u"if (strHost.empty())";
// A merge's upload whose local copy cannot be read.
inline constexpr char16_t kReuploadReadFailed[] =
    u"AppDataRoamImpl::StoreWriteFile==if(!m_oLocalDirMgr.LocalReadFile(strLocalFilePath, ppData, ulDataLen))";
// A delete with app id 0 or no path, or while the worker is stopped or the
// host offline.
inline constexpr char16_t kDeleteRefused[] = u"if (!appid || !pstrPath || !IsThreadRunning() || !IsOnline())";
// A delete of a path with no index entry or no storage host.
inline constexpr char16_t kDeleteNotInCloud[] = u"if (!pTarget || pTarget->GetHost().empty())";

// Local files.

// A write of an empty path, no data or no bytes.
inline constexpr char16_t kLocalWriteArgumentsRefused[] = u"if (strFile.empty() || !pData || !ulDataLen)";
// A cache file that could not be written (replaced) or opened for reading.
inline constexpr char16_t kLocalFileOpenFailed[] = u"if (hFile == INVALID_HANDLE_VALUE)";
// A read without a place for the block's address.
inline constexpr char16_t kLocalReadNoBuffer[] = u"!ppData";
// A read of a file whose size cannot be taken or is 0, or without a place
// for the block: a format, with the size so far (%lu) and the path (%s).
inline constexpr char16_t kLocalReadSizeFailedFormat[] =
    u"if (!LocalGetFileSize(strFile, ulFileSize) || !ulFileSize || !ppData), ulFileSize = %lu, strFile = %s";
// A read that failed or came back short.
inline constexpr char16_t kLocalReadFailed[] = u"if(!ReadFile(hFile, *ppData, ulFileSize, &dwBytesRead, NULL))";

// Cloud requests.

// A file command without a URL (no engine, no user), folder or name.
inline constexpr char16_t kFileCommandNoUrl[] = u"if (strUrl.empty() || !pstrDir || !pstrName)";
// The tree request without a URL.
inline constexpr char16_t kTreeRequestNoUrl[] = u"if (strUrl.empty())";
// An upload or another request that the HTTP library did not start.
inline constexpr char16_t kPostNotStarted[] = u"if (!DoPost(strUrl, strHeader, pData, ulDataLen, pUserData))";
inline constexpr char16_t kGetNotStarted[] = u"if (!DoGet(strUrl, strHeader, pUserData))";
// An answer whose content length differs from its body's (the name's
// spelling included).
inline constexpr char16_t kContentLengthMismatch[] = u"dwContentLenght != bodySize";

// The client-server channel (category "net").

// A send whose send id is in the table already (the later send replaces it).
inline constexpr char16_t kSendIdInUse[] = u"s_mapSend.find(pbufferSend) != s_mapSend.end()";
// A send that the host refused.
inline constexpr char16_t kSendRefused[] = u"ZELTO_API_PROXY(CS_SendData)==!bSuc";
// An answer for a send id that is not in the table.
inline constexpr char16_t kAnswerForUnknownSend[] = u"s_mapSend.count((unsigned char*)pSendBuf) <= 0";

// Debugger output (OutputDebugStringA), not the log: a named API's first
// call without a platform object.
inline constexpr char kDebugNoPlatform[] = "API_DISPATCH_FREE g_pPlatform is NULL\n";

}  // namespace fixed_log
