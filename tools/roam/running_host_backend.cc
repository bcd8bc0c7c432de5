// The running host: zelto-host serve over its control socket
// (control_protocol.h). Requests of a batch are sent together and their
// answers read in order, so a batch costs one round trip plus the host's
// work.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "control_protocol.h"
#include "control_socket.h"
#include "roam_backend.h"

namespace {

// Beyond the host's own time-outs, which it answers itself.
constexpr uint32_t kAnswerSlackMs = 15000;
// Requests sent before their answers are read; the host reads on while it
// works, so this only bounds the memory of a batch on both sides.
constexpr size_t kBatchRequests = 256;

// A word not known here becomes kNone, which ExplainKeyOutcome reports in the same way as an
// unreachable service.
KeyServiceOutcome::Kind KeyKind(const std::string& strWord) {
  if (strWord == "ok") return KeyServiceOutcome::Kind::kKey;
  if (strWord == "refused") return KeyServiceOutcome::Kind::kRefused;
  if (strWord == "unreachable") return KeyServiceOutcome::Kind::kUnreachable;
  return KeyServiceOutcome::Kind::kNone;
}

// One connection to the host, used for one exchange at a time. Each public call turns its
// arguments into control messages, passes them through Exchange and decodes the answers by their
// first word. Answers are paired with requests by order alone, so the answers to one batch must be
// read before the next is sent.
class RunningHostBackend : public IRoamBackend {
 public:
  // Takes over fd, which the destructor closes; the caller must not close it afterwards.
  RunningHostBackend(int fd, const ClientSettings& settings) : m_fd(fd), m_settings(settings) {}
  ~RunningHostBackend() override { ::close(m_fd); }

  // The host's answer to hello: its user must be ours.
  bool Hello(std::string* pstrError) {
    // Must succeed before the other calls are used; ConnectRunningHost sees to that. The 5000 ms
    // grow by kAnswerSlackMs in Exchange, so a silent host is given up after 20 seconds.
    // vecAnswers[0] may be read once Exchange returns true, since it then holds one answer for
    // each request.
    std::vector<ControlMessage> vecAnswers;
    if (!Exchange({MakeControlMessage({"hello", std::to_string(kControlProtocolVersion)})}, &vecAnswers,
                  5000) ||
        vecAnswers[0].vecWords.size() < 4 || vecAnswers[0].vecWords[0] != "hello") {
      *pstrError = "the running host did not answer hello";
      return false;
    }
    const std::vector<std::string>& vecWords = vecAnswers[0].vecWords;
    if (vecWords[1] != std::to_string(kControlProtocolVersion) || vecWords[2] != std::to_string(m_settings.ulUin)) {
      *pstrError = "the running host (pid " + vecWords[3] + ") speaks version " + vecWords[1] + " for user " +
                   vecWords[2];
      return false;
    }
    // The host serves its own settings: a command meant for another server
    // must not quietly go to this one.
    if (vecWords.size() >= 5 && vecWords[4] != m_settings.strStoreHost) {
      *pstrError = "the running host (pid " + vecWords[3] + ") for user " + vecWords[2] + " uses the server " +
                   vecWords[4] + ", not " + m_settings.strStoreHost + "; stop it (roam service stop) or drop --server";
      return false;
    }
    return true;
  }

  RoamState Start() override {
    // Only asks for the host's state. When the exchange fails or the answer is too short, the
    // caller gets a default RoamState.
    RoamState state;
    std::vector<ControlMessage> vecAnswers;
    if (!Exchange({MakeControlMessage({"status"})}, &vecAnswers, m_settings.nStartTimeoutMs)) return state;
    const std::vector<std::string>& vecWords = vecAnswers[0].vecWords;
    if (vecWords.size() < 6 || vecWords[0] != "status") return state;
    state.nStatus = std::atoi(vecWords[1].c_str());
    state.bReachable = vecWords[2] == "1";
    state.key.eKind = KeyKind(vecWords[3]);
    state.key.nHttpStatus = std::atol(vecWords[4].c_str());
    state.key.strDetail = vecWords[5];
    return state;
  }

  std::vector<bool> Write(const std::vector<RoamWrite>& vecWrites) override {
    // Each request carries the app id and path as words and the file's bytes as payload. Element i
    // of the result belongs to vecWrites[i] and is true only for the answer "written".
    std::vector<ControlMessage> vecRequests;
    for (const RoamWrite& write : vecWrites) {
      vecRequests.push_back(MakeControlMessage({"put", std::to_string(write.ulAppId), write.strPath},
                                               std::string(write.vecData.begin(), write.vecData.end())));
    }
    return AnsweredWith(vecRequests, "written");
  }

  bool Read(const std::vector<RoamReadRequest>& vecReads, std::vector<RoamReadResult>* pvecResults) override {
    std::vector<ControlMessage> vecRequests;
    for (const RoamReadRequest& read : vecReads)
      vecRequests.push_back(MakeControlMessage({"get", std::to_string(read.ulAppId), read.strPath}));
    std::vector<ControlMessage> vecAnswers;
    bool bExchanged = Exchange(vecRequests, &vecAnswers, m_settings.nSyncTimeoutMs);
    // Every read gets a default result first, so one whose answer did not come still has its slot.
    // If the host goes away after two of three answers, the third slot stays at its defaults and
    // the call returns false.
    pvecResults->assign(vecReads.size(), RoamReadResult());
    bool bAll = bExchanged;
    for (size_t i = 0; i < vecAnswers.size(); ++i) {
      const ControlMessage& answer = vecAnswers[i];
      RoamReadResult& result = (*pvecResults)[i];
      const std::string strWord = answer.vecWords.empty() ? "" : answer.vecWords[0];
      // "missing" is a proper answer without data: bAnswered and bFailed are both true, and it
      // does not make the whole call false. Another word, such as an error, does.
      result.bAnswered = strWord == "data" || strWord == "missing";
      result.bFailed = strWord != "data";
      if (strWord == "data") result.vecData.assign(answer.strPayload.begin(), answer.strPayload.end());
      bAll = bAll && result.bAnswered;
    }
    return bAll;
  }

  std::vector<bool> Delete(const std::vector<RoamDelete>& vecDeletes) override {
    std::vector<ControlMessage> vecRequests;
    for (const RoamDelete& item : vecDeletes)
      vecRequests.push_back(MakeControlMessage({"rm", std::to_string(item.ulAppId), item.strPath}));
    return AnsweredWith(vecRequests, "queued");
  }

  std::vector<bool> Forget(const std::vector<RoamDelete>& vecFiles) override {
    std::vector<ControlMessage> vecRequests;
    for (const RoamDelete& item : vecFiles)
      vecRequests.push_back(MakeControlMessage({"forget", std::to_string(item.ulAppId), item.strPath}));
    return AnsweredWith(vecRequests, "forgotten");
  }

  bool HeldStoreKey(std::string* pstrOption, std::string* pstrKey) override {
    std::vector<ControlMessage> vecAnswers;
    if (!Exchange({MakeControlMessage({"key"})}, &vecAnswers, m_settings.nStartTimeoutMs)) return false;
    // An older host answers "error unknown request key".
    const std::vector<std::string>& vecWords = vecAnswers[0].vecWords;
    // Both out parameters are set together or not at all; an empty option or key counts as no key
    // held.
    if (vecWords.size() != 3 || vecWords[0] != "key" || vecWords[1].empty() || vecWords[2].empty()) return false;
    *pstrOption = vecWords[1];
    *pstrKey = vecWords[2];
    return true;
  }

  bool WaitCloud() override {
    // One request stays open until the host answers "idle", so the wait is bounded by
    // nSyncTimeoutMs plus the slack. A timeout and a different answer both give false.
    std::vector<ControlMessage> vecAnswers;
    return Exchange({MakeControlMessage({"wait"})}, &vecAnswers, m_settings.nSyncTimeoutMs) &&
           !vecAnswers[0].vecWords.empty() && vecAnswers[0].vecWords[0] == "idle";
  }

  bool Index(const RoamIndexFilter& filter, std::vector<RoamIndexEntry>* pvecEntries) override {
    pvecEntries->clear();
    std::vector<std::string> vecRequest = {"ls"};
    // The path is sent only along with an app id; a filter with a path but ulAppId 0 lists
    // everything.
    if (filter.ulAppId) vecRequest.push_back(std::to_string(filter.ulAppId));
    if (filter.ulAppId && !filter.strPath.empty()) vecRequest.push_back(filter.strPath);
    std::vector<ControlMessage> vecAnswers;
    if (!Exchange({MakeControlMessage(vecRequest)}, &vecAnswers, m_settings.nSyncTimeoutMs)) return false;
    if (vecAnswers[0].vecWords.empty() || vecAnswers[0].vecWords[0] != "index") return false;
    // The payload is itself a run of encoded control messages, one for each entry. It gets a
    // reader of its own, because m_reader may already hold bytes of the connection's next answer.
    ControlReader lines;
    lines.Feed(vecAnswers[0].strPayload.data(), vecAnswers[0].strPayload.size());
    ControlMessage line;
    while (lines.Next(&line) == ControlReader::Result::kMessage) {
      // An entry has six words, or seven when it carries a refusal. A false return from here
      // leaves the entries decoded so far in *pvecEntries.
      if ((line.vecWords.size() != 6 && line.vecWords.size() != 7) || line.vecWords[0] != "entry") return false;
      RoamIndexEntry entry;
      if (!ParseUin(line.vecWords[1], &entry.ulAppId)) return false;
      entry.strPath = line.vecWords[2];
      entry.nSize = std::atoll(line.vecWords[3].c_str());
      entry.nUpdateTime = std::atoll(line.vecWords[4].c_str());
      entry.bDirty = line.vecWords[5] == "1";
      if (line.vecWords.size() == 7) entry.strRefused = line.vecWords[6];
      pvecEntries->push_back(std::move(entry));
    }
    return true;
  }

  // Nothing to flush or stop: each call has read its answers before it returns, and the host lives
  // on without this connection.
  bool Finish() override { return true; }
  bool KeepsRunning() const override { return true; }

 private:
  std::vector<bool> AnsweredWith(const std::vector<ControlMessage>& vecRequests, const char* pszYes) {
    std::vector<ControlMessage> vecAnswers;
    // The result of Exchange is not needed: requests left without an answer keep the false they
    // are given below.
    Exchange(vecRequests, &vecAnswers, m_settings.nSyncTimeoutMs);
    std::vector<bool> vecDone(vecRequests.size(), false);
    for (size_t i = 0; i < vecAnswers.size(); ++i)
      vecDone[i] = !vecAnswers[i].vecWords.empty() && vecAnswers[i].vecWords[0] == pszYes;
    return vecDone;
  }

  // Sends the requests kBatchRequests at a time and reads their answers;
  // false (with the answers that came) when the host went away or was
  // silent for nTimeoutMs plus slack.
  bool Exchange(const std::vector<ControlMessage>& vecRequests, std::vector<ControlMessage>* pvecAnswers,
                uint32_t nTimeoutMs) {
    pvecAnswers->clear();
    for (size_t nSent = 0; nSent < vecRequests.size();) {
      // 600 requests go out as 256, 256 and 88. nSent moves on as answers are read, so the next
      // batch starts only when this one is fully answered.
      size_t nEnd = std::min(vecRequests.size(), nSent + kBatchRequests);
      std::string strOut;
      for (size_t i = nSent; i < nEnd; ++i) strOut += EncodeControlMessage(vecRequests[i]);
      if (!SendAll(strOut)) return false;
      for (; nSent < nEnd; ++nSent) {
        ControlMessage answer;
        // The time limit starts anew for each answer, so a long batch may take longer in total as
        // long as the host keeps answering.
        if (!ReadAnswer(&answer, nTimeoutMs + kAnswerSlackMs)) return false;
        pvecAnswers->push_back(std::move(answer));
      }
    }
    return true;
  }

  bool SendAll(const std::string& strBytes) {
    size_t nDone = 0;
    while (nDone < strBytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return; without it SIGPIPE would end roam.
      ssize_t n = ::send(m_fd, strBytes.data() + nDone, strBytes.size() - nDone, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      nDone += static_cast<size_t>(n);
    }
    return true;
  }

  bool ReadAnswer(ControlMessage* pAnswer, uint32_t nTimeoutMs) {
    // The deadline is fixed once, so an answer that trickles in does not extend it.
    auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
      // Ask the reader before polling: one read may have brought several answers, and poll would
      // then wait for bytes that are already here.
      ControlReader::Result eResult = m_reader.Next(pAnswer);
      if (eResult == ControlReader::Result::kMessage) return true;
      if (eResult == ControlReader::Result::kMalformed) return false;
      auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so less than 1 ms counts as expired. This also
      // keeps a negative value from poll, which would wait without limit.
      if (nLeft.count() <= 0) return false;
      pollfd pfd{m_fd, POLLIN, 0};
      int nReady = ::poll(&pfd, 1, static_cast<int>(nLeft.count()));
      if (nReady < 0 && errno == EINTR) continue;
      if (nReady <= 0) return false;
      char buf[65536];
      ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the host closed the connection; an answer received in part is given up.
      if (n <= 0) return false;
      m_reader.Feed(buf, static_cast<size_t>(n));
    }
  }

  const int m_fd;
  const ClientSettings m_settings;
  // Lives as long as the connection, since bytes read past one answer are the start of the next.
  ControlReader m_reader;
};

}  // namespace

// A null result has two meanings. With *pstrError untouched no host could be reached; with a text
// in it a host socket was there but belongs to another user or did not pass Hello.
std::unique_ptr<IRoamBackend> ConnectRunningHost(const ClientSettings& settings, std::string* pstrError) {
  std::string strIgnored;
  std::string strSocket = ControlSocketPath(settings.ulUin, &strIgnored);
  if (strSocket.empty()) return nullptr;
  int fd = ConnectControlSocket(strSocket);
  if (fd < 0) return nullptr;
  // A socket of another user's making is not our host.
  uid_t peerUid = 0;
  if (!ControlPeerUid(fd, &peerUid) || !IsControlPeerAllowed(peerUid)) {
    ::close(fd);
    *pstrError = "the host socket " + strSocket + " belongs to another user (uid " + std::to_string(peerUid) + ")";
    return nullptr;
  }
  // From here the backend owns fd, so a failed Hello closes it through the destructor.
  auto pBackend = std::make_unique<RunningHostBackend>(fd, settings);
  if (!pBackend->Hello(pstrError)) return nullptr;
  return pBackend;
}
