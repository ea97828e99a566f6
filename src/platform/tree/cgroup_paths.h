// Finding the calling process's own cgroup v2 directory from the text of
// /proc/self/cgroup and /proc/self/mountinfo. Plain text work, kept apart
// so the tests can feed it the layouts of other systems.
#ifndef KELDRUNE_PLATFORM_TREE_CGROUP_PATHS_H_
#define KELDRUNE_PLATFORM_TREE_CGROUP_PATHS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace cgroup_paths {

// Splits `text` into its lines, without the line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
inline std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (std::size_t k = 1; octal && k <= 3; ++k) {
        char c = field[i + k];
        if (c < '0' || c > '7') octal = false;
        value = value * 8 + (c - '0');
      }
      if (octal && value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The cgroup v2 path of the process whose /proc/<pid>/cgroup reads `text`:
// the "0::" line. False when there is none, or when the process lies
// outside the cgroup namespace it looks from ("/.." paths).
inline bool OwnPath(const std::string& text, std::string* path) {
  for (const std::string& line : Lines(text)) {
    if (line.compare(0, 3, "0::") != 0) continue;
    std::string own = line.substr(3);
    if (own.empty() || own[0] != '/') return false;
    if (own.find("/..") != std::string::npos) return false;
    *path = own;
    return true;
  }
  return false;
}

// The directory of the cgroup at `own` in the first cgroup v2 mount whose
// root holds it, from the text of /proc/self/mountinfo. A mount may show
// only part of the hierarchy: its root field names the part.
inline bool Directory(const std::string& mountinfo, const std::string& own,
                      std::string* directory) {
  for (const std::string& line : Lines(mountinfo)) {
    std::size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::string after = line.substr(separator + 3);
    if (after.compare(0, 8, "cgroup2 ") != 0) continue;

    std::vector<std::string> fields;
    std::size_t start = 0;
    std::string before = line.substr(0, separator);
    while (start <= before.size() && fields.size() < 5) {
      std::size_t end = before.find(' ', start);
      if (end == std::string::npos) end = before.size();
      fields.push_back(before.substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() < 5) continue;
    std::string root = Unescape(fields[3]);
    std::string mount_point = Unescape(fields[4]);

    std::string relative;
    if (root == "/") {
      relative = own;
    } else if (own == root) {
      relative = "/";
    } else if (own.compare(0, root.size(), root) == 0 &&
               own.size() > root.size() && own[root.size()] == '/') {
      relative = own.substr(root.size());
    } else {
      continue;
    }
    if (relative == "/") relative.clear();
    if (mount_point == "/")
      *directory = relative.empty() ? "/" : relative;
    else
      *directory = mount_point + relative;
    return true;
  }
  return false;
}

}  // namespace cgroup_paths

#endif  // KELDRUNE_PLATFORM_TREE_CGROUP_PATHS_H_
