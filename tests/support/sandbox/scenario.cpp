#include "tests/support/sandbox/scenario.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "tools/launchd-sim/domain_table.h"
#include "tools/launchd-sim/state_files.h"
#include "tools/launchd-sim/text.h"

extern char** environ;

namespace sandbox {
namespace {

namespace fs = std::filesystem;

// The sandbox folders that live in the host folder, by their path inside.
constexpr std::array<std::string_view, 4> kMappedRoots = {"/Library", "/tmp", "/var", "/run"};
constexpr std::string_view kStateDir = "/var/tmp/launchd-sim";

bool isBelow(std::string_view path, std::string_view root) {
  return path == root ||
         (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

bool hasDotDot(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// True when `path`, with its symlinks resolved, is still below `root`.
bool staysInside(const fs::path& root, const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return false;
  const std::string text = resolved.string();
  return isBelow(text, root.string());
}

// Each missing folder is made root's with 0755 whatever the umask: the
// programs under test judge folders by their modes.
bool makeFolders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path at = folder; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    if (fs::exists(fs::symlink_status(at, error))) break;
    missing.push_back(at);
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (mkdir(at->c_str(), 0755) != 0 || chmod(at->c_str(), 0755) != 0) return false;
  }
  return true;
}

bool makeParents(const fs::path& path) { return makeFolders(path.parent_path()); }

bool setOwnerAndMode(const fs::path& path, mode_t mode, uid_t uid, gid_t gid) {
  return lchown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), mode) == 0;
}

// Reads everything from both pipes until both are closed.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds = {{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks = {&out, &err};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::optional<ScenarioPaths> ScenarioPaths::fromBuild(const fs::path& sourceDir,
                                                      const fs::path& binDir, std::string* error) {
  ScenarioPaths paths{sourceDir / "tools/sandbox/run-in-sandbox", binDir / "launchd-sim/launchctl"};
  for (const auto& file : {paths.runInSandbox, paths.launchctl}) {
    if (access(file.c_str(), X_OK) != 0) {
      if (error) *error = "not an executable: " + file.string();
      return std::nullopt;
    }
  }
  return paths;
}

std::string jobPlistXml(const JobPlistFields& fields) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "Label", plist_new_string(fields.label.c_str()));
  plist_t arguments = plist_new_array();
  for (const auto& argument : fields.programArguments) {
    plist_array_append_item(arguments, plist_new_string(argument.c_str()));
  }
  plist_dict_set_item(root, "ProgramArguments", arguments);
  if (fields.runAtLoad) plist_dict_set_item(root, "RunAtLoad", plist_new_bool(1));
  if (fields.keepAlive) plist_dict_set_item(root, "KeepAlive", plist_new_bool(1));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  std::string text(xml != nullptr ? xml : "", length);
  plist_to_xml_free(xml);
  plist_free(root);
  return text;
}

Scenario::Scenario(ScenarioPaths paths, fs::path hostRoot)
    : paths_(std::move(paths)), hostRoot_(std::move(hostRoot)) {}

Scenario::Scenario(Scenario&& other) noexcept
    : paths_(std::move(other.paths_)),
      hostRoot_(std::move(other.hostRoot_)),
      readOnlyBinds_(std::move(other.readOnlyBinds_)),
      consoleUser_(std::move(other.consoleUser_)) {
  other.hostRoot_.clear();
}

Scenario::~Scenario() {
  if (hostRoot_.empty()) return;
  std::error_code ignored;
  fs::remove_all(hostRoot_, ignored);
}

std::optional<Scenario> Scenario::create(const ScenarioPaths& paths, std::string* error) {
  char pattern[] = "/tmp/sandbox-scenario.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    if (error) *error = std::string("mkdtemp: ") + std::strerror(errno);
    return std::nullopt;
  }
  Scenario scenario(paths, fs::canonical(pattern));
  // The same layout the sandbox entry point would make on its first run, so
  // that files can be prepared before it.
  const fs::path& root = scenario.hostRoot_;
  std::error_code failed;
  // The simulator's state is root's; its users' folder is open to all.
  fs::create_directories(root / "var/tmp/launchd-sim/users", failed);
  fs::create_directories(root / "Library", failed);
  fs::create_directories(root / "tmp", failed);
  fs::create_directories(root / "run", failed);
  const bool modesSet =
      !failed && chmod((root / "tmp").c_str(), 01777) == 0 &&
      chmod((root / "var").c_str(), 0755) == 0 && chmod((root / "var/tmp").c_str(), 01777) == 0 &&
      chmod((root / "var/tmp/launchd-sim").c_str(), 0755) == 0 &&
      chmod((root / "var/tmp/launchd-sim/users").c_str(), 01777) == 0 &&
      chmod((root / "Library").c_str(), 0755) == 0 && chmod((root / "run").c_str(), 0755) == 0;
  if (!modesSet) {
    if (error) *error = "cannot lay out " + root.string();
    return std::nullopt;
  }
  return scenario;
}

std::optional<fs::path> Scenario::hostPathOf(std::string_view sandboxPath) const {
  const fs::path path = fs::path(sandboxPath).lexically_normal();
  std::string text = path.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  if (!path.is_absolute() || hasDotDot(path)) return std::nullopt;
  std::optional<fs::path> host;
  for (const auto root : kMappedRoots) {
    if (isBelow(text, root)) host = hostRoot_ / text.substr(1);
  }
  if (!host && consoleUser_ && isBelow(text, consoleUser_->second)) {
    host = hostRoot_ / "home" / fs::path(text.substr(consoleUser_->second.size())).relative_path();
  }
  if (!host || !staysInside(hostRoot_, host->parent_path())) return std::nullopt;
  return host;
}

std::optional<fs::path> Scenario::hostFileOf(std::string_view sandboxPath) const {
  auto host = hostPathOf(sandboxPath);
  std::error_code error;
  if (host && fs::is_symlink(fs::symlink_status(*host, error))) return std::nullopt;
  return host;
}

bool Scenario::writeFile(std::string_view sandboxPath, std::string_view content, mode_t mode,
                         uid_t uid, gid_t gid) const {
  const auto host = hostFileOf(sandboxPath);
  if (!host || !makeParents(*host)) return false;
  {
    std::ofstream file(*host, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file) return false;
  }
  return setOwnerAndMode(*host, mode, uid, gid);
}

bool Scenario::makeFolder(std::string_view sandboxPath, mode_t mode, uid_t uid, gid_t gid) const {
  const auto host = hostFileOf(sandboxPath);
  return host && makeFolders(*host) && setOwnerAndMode(*host, mode, uid, gid);
}

bool Scenario::makeSymlink(std::string_view sandboxPath, std::string_view target) const {
  const auto host = hostPathOf(sandboxPath);
  return host && makeParents(*host) && symlink(std::string(target).c_str(), host->c_str()) == 0;
}

bool Scenario::setExtendedAttribute(std::string_view sandboxPath, std::string_view name,
                                    std::string_view value) const {
  const auto host = hostFileOf(sandboxPath);
  return host &&
         lsetxattr(host->c_str(), std::string(name).c_str(), value.data(), value.size(), 0) == 0;
}

bool Scenario::removePath(std::string_view sandboxPath) const {
  const auto host = hostPathOf(sandboxPath);
  std::error_code error;
  return host && fs::remove_all(*host, error) != static_cast<std::uintmax_t>(-1) && !error;
}

std::optional<std::string> Scenario::readFile(std::string_view sandboxPath) const {
  const auto host = hostFileOf(sandboxPath);
  // Opening a FIFO a run should have replaced would wait for a writer for
  // ever: the test would hang instead of failing.
  struct stat info {};
  if (!host || lstat(host->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return launchd_sim::readWholeFile(*host, nullptr);
}

std::optional<FileFacts> Scenario::fileFacts(std::string_view sandboxPath) const {
  const auto host = hostPathOf(sandboxPath);
  struct stat info {};
  if (!host || lstat(host->c_str(), &info) != 0) return std::nullopt;
  return FileFacts{static_cast<mode_t>(info.st_mode & 07777), info.st_uid, info.st_gid,
                   S_ISLNK(info.st_mode), S_ISDIR(info.st_mode)};
}

std::optional<std::string> Scenario::extendedAttribute(std::string_view sandboxPath,
                                                       std::string_view name) const {
  const auto host = hostFileOf(sandboxPath);
  if (!host) return std::nullopt;
  const std::string key(name);
  const ssize_t size = lgetxattr(host->c_str(), key.c_str(), nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<size_t>(size), '\0');
  const ssize_t got = lgetxattr(host->c_str(), key.c_str(), value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<size_t>(got));
  return value;
}

bool Scenario::setKnobs(std::string_view knobsText) const {
  return writeFile(std::string(kStateDir) + "/knobs", knobsText, 0644);
}

bool Scenario::addFaults(std::string_view faultLines) const {
  // Each domain's lines go to its own faults file, which its launchctl
  // consumes: root's for the system domain, a user's own for theirs.
  std::map<std::string, std::string> byDomain;
  for (const std::string_view line : launchd_sim::splitLines(faultLines)) {
    if (!line.empty())
      byDomain[std::string(line.substr(0, line.find(' ')))] += std::string(line) + "\n";
  }
  const auto stateDir = hostFileOf(kStateDir);
  if (!stateDir) return false;
  for (const auto& [domain, lines] : byDomain) {
    const auto uid = launchd_sim::domainUid(domain);
    if (!uid) return false;
    const fs::path host = launchd_sim::domainFaultsPath(*stateDir, domain);
    // Made as the user's own, or their launchctl could not consume it.
    const std::string inside =
        std::string(kStateDir) + "/" + host.lexically_relative(*stateDir).string();
    if (!fileFacts(inside) && !writeFile(inside, "", 0644, *uid, *uid)) return false;
    const auto faults = launchd_sim::LockedFile::open(host, 0644, nullptr, *uid);
    if (!faults || !faults->append(lines)) return false;
  }
  return true;
}

std::vector<launchd_sim::JournalEntry> Scenario::journal() const {
  const auto stateDir = hostFileOf(kStateDir);
  return stateDir ? launchd_sim::readJournals(*stateDir) : std::vector<launchd_sim::JournalEntry>{};
}

std::optional<launchd_sim::DomainTable> Scenario::jobTable(std::string_view domain) const {
  const auto stateDir = hostFileOf(kStateDir);
  if (!stateDir) return std::nullopt;
  const auto host = std::optional<fs::path>(launchd_sim::domainTablePath(*stateDir, domain));
  // Only a table that was never made reads as empty; one that cannot be read
  // must not pass for a domain without jobs.
  bool missing = false;
  const auto text = launchd_sim::readWholeFile(*host, &missing);
  if (!text && !missing) return std::nullopt;
  return launchd_sim::parseDomainTable(text.value_or(""));
}

void Scenario::bindReadOnly(std::string_view sandboxPath) {
  readOnlyBinds_.emplace_back(sandboxPath);
}

void Scenario::setConsoleUser(uid_t uid, std::string home) {
  consoleUser_ = std::make_pair(uid, std::move(home));
}

CommandResult Scenario::run(std::string_view shellCommand, Identity as) const {
  std::vector<std::string> argv = {paths_.runInSandbox.string(), "--root", hostRoot_.string(),
                                   "--launchctl", paths_.launchctl.string()};
  if (consoleUser_) {
    argv.insert(argv.end(), {"--console-user", std::to_string(consoleUser_->first), "--home",
                             consoleUser_->second});
  }
  for (const auto& path : readOnlyBinds_) {
    const auto host = hostPathOf(path);
    if (!host) return CommandResult{-1, "", "cannot bind read-only: " + path + "\n"};
    argv.insert(argv.end(), {"--ro-bind", host->string(), path});
  }
  argv.emplace_back("--");
  if (as.uid != 0 || as.gid != 0) {
    argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(as.uid)});
    if (as.changeGroups) {
      argv.insert(argv.end(), {"--regid=" + std::to_string(as.gid), "--clear-groups"});
    }
  }
  argv.insert(argv.end(), {"sh", "-c", std::string(shellCommand)});
  return runProcess(argv);
}

CommandResult runProcess(const std::vector<std::string>& argv) {
  CommandResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned == 0) drain(outPipe[0], errPipe[0], result.stdoutText, result.stderrText);
  close(outPipe[0]);
  close(errPipe[0]);
  if (spawned != 0) return result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exitStatus = 128 + WTERMSIG(status);
  return result;
}

}  // namespace sandbox
