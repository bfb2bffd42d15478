/*
 * Turns the text of a TOML configuration file into a ConfigFile: one table of defaults and a list
 * of targets, each setting kept with the line it came from. LoadConfigFile reads the bytes and
 * hands them to ReadConfigText, which checks them against the bounds, parses them and lets a
 * Reader walk the parsed tree. The Reader goes through the keys in file order and stops at the
 * first problem, so a caller gets either a complete ConfigFile or one error that names the path
 * and line. Option names are normalised to their hyphen spelling before any lookup, and
 * FindSetting expects that spelling too.
 */
#include "config/config_file.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "config/secret_references.h"
#include "config/toml_bounds.h"
#include "util/quote.h"

namespace docferry::config {
namespace {

// Options that ask for something rather than set it: they make no sense as a stored value.
constexpr std::string_view kCommandOptions[] = {"config", "target", "targets", "version"};

// Options that shape the whole run rather than one deployment: the sources are gathered once
// for all targets, and there is one report and one terminal.
constexpr std::string_view kWholeRunOptions[] = {
    "dir", "d", "gitlab-url", "gitlab-project", "gitlab-ref", "gitlab-path", "gitlab-archive", "max-archive-bytes",
    "encoding", "allow-outside-links", "exclude", "dry-run", "plan", "watch", "pull", "pull-overwrite", "report",
    "junit", "q", "v", "trace", "stats", "wait-limit", "keep-going", "target-parallel", "web-app"};

// Options whose value is a path: a relative one is read from the file's folder.
constexpr std::string_view kPathOptions[] = {"dir", "d", "cacert", "report", "junit"};

// The match is exact, so a name must already have its underscores turned into hyphens.
bool contains(const auto& list, std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The wording fits after "not" and "holds" in the messages below. The default covers TOML's date,
// time and date-time types.
std::string typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number with a fraction";
    case toml::node_type::boolean: return "true or false";
    case toml::node_type::array: return "a list";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
  }
}

int lineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// The entries of a table in the order the file wrote them (the library keeps them sorted by key).
std::vector<std::pair<std::string, const toml::node*>> inFileOrder(const toml::table& table) {
  // The pointers lead into `table`, which must outlive the returned list.
  std::vector<std::pair<std::string, const toml::node*>> entries;
  for (auto&& [key, node] : table) entries.emplace_back(std::string(key.str()), &node);
  // The column decides between entries on one line, as in an inline table such as { a = 1, b = 2
  // }.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& x = a.second->source().begin;
    const auto& y = b.second->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return entries;
}

// Checks and converts the parsed tree of one file. Errors travel up unchanged through Result, so
// the message made closest to the faulty node is the one the user sees.
class Reader {
 public:
  Reader(std::string path, const OptionKinds& kinds, std::string secretsFolder)
      : path_(std::move(path)), secretsFolder_(std::move(secretsFolder)), kinds_(kinds) {
    // Built from the member, because the parameter has been moved from by now. "conf/a.toml" gives
    // "conf"; a bare "a.toml" gives an empty folder, which fromFolder takes as a reason to leave
    // paths alone.
    folder_ = std::filesystem::path(path_).parent_path();
  }

  // Both tables are optional: an empty file gives a ConfigFile with only its path set. Because
  // keys come in file order, the problem reported is the first one in the file, not the first by
  // alphabet.
  Result<ConfigFile> Read(const toml::table& root) {
    ConfigFile file;
    file.Path = path_;
    for (const auto& [key, node] : inFileOrder(root)) {
      if (key == "defaults") {
        const toml::table* table = node->as_table();
        if (table == nullptr) return failAt(*node, "\"defaults\" must be a table: write [defaults] above its keys");
        // With false, whole-run options are accepted here, and a "namespaces" key gets no special
        // treatment.
        auto defaults = readTable(*table, "[defaults]", false);
        if (!defaults) return std::unexpected(defaults.error());
        file.Defaults = std::move(*defaults);
      } else if (key == "targets") {
        const toml::table* table = node->as_table();
        if (table == nullptr) return failAt(*node, "\"targets\" must hold tables: write [targets.NAME] for each target");
        if (auto targets = readTargets(*table, file.Targets); !targets) return std::unexpected(targets.error());
      } else {
        return failAt(*node, fmt::format("unknown key {}: the file holds a [defaults] table and [targets.NAME] tables",
                                         Quote(key)));
      }
    }
    return file;
  }

 private:
  // Returning the bare std::unexpected lets one helper serve methods with different result types,
  // since it converts to each Result.
  std::unexpected<Error> failAt(const toml::node& node, const std::string& what) const {
    return Fail(fmt::format("{}:{}: {}", path_, lineOf(node), what));
  }

  // With the file in "deploy", "out/r.xml" becomes "deploy/out/r.xml". "-" stays as it is, or it
  // would turn into a file of that name in the folder. The joined path is not normalised, so ".."
  // parts remain in it.
  std::string fromFolder(const std::string& path) const {
    if (path.empty() || path == "-" || folder_.empty() || std::filesystem::path(path).is_absolute()) return path;
    return (folder_ / path).string();
  }

  // A table without namespaces adds one target. One with namespaces = ["A", "B"] under
  // [targets.prod] adds "prod/A" and "prod/B", both keeping "prod" as their second field. On
  // failure `out` may hold the targets read so far; Read then drops the whole file.
  Result<void> readTargets(const toml::table& targets, std::vector<Target>& out) {
    for (const auto& [name, node] : inFileOrder(targets)) {
      const toml::table* table = node->as_table();
      if (table == nullptr) {
        return failAt(*node, fmt::format("targets.{} must be a table: write [targets.{}] above its keys", name, name));
      }
      if (auto problem = nameProblem(name)) return failAt(*node, fmt::format("target name {} {}", Quote(name), *problem));
      const std::string where = fmt::format("[targets.{}]", name);
      auto own = readTable(*table, where, true);
      if (!own) return std::unexpected(own.error());
      own->Line = lineOf(*node);
      const toml::node* namespaces = table->get("namespaces");
      if (namespaces == nullptr) {
        out.push_back(Target{name, name, std::move(*own)});
        continue;
      }
      // Each namespace is appended below as an ns setting, and FindSetting returns the first
      // match. An ns of the table's own would therefore hide every one of them.
      if (FindSetting(*own, "ns") != nullptr) {
        return failAt(*namespaces, fmt::format("{} gives both ns and namespaces: keep one of them", where));
      }
      auto list = stringList(*namespaces, "namespaces", where);
      if (!list) return std::unexpected(list.error());
      // Without this check the loop below would add nothing and the target would vanish without a
      // message.
      if (list->empty()) return failAt(*namespaces, fmt::format("namespaces in {} is empty: name at least one", where));
      for (const std::string& ns : *list) {
        // A namespace becomes part of the target's name, so it must keep to the same characters.
        if (auto problem = nameProblem(ns)) {
          return failAt(*namespaces, fmt::format("namespace {} in {} {}", Quote(ns), where, *problem));
        }
        // The table is copied, not moved, because the next namespace needs it again. The added ns
        // setting carries the line of the namespaces value, so that it can be traced to the file.
        Target target{name + "/" + ns, name, *own};
        target.Own.Settings.push_back(Setting{"ns", Value{.Kind = cli::FlagKind::Text, .Text = ns}, lineOf(*namespaces)});
        out.push_back(std::move(target));
      }
    }
    return {};
  }

  // Target names are typed in -target lists and patterns.
  static std::optional<std::string> nameProblem(const std::string& name) {
    // The returned text completes a sentence that the caller starts with the quoted name.
    if (name.empty()) return "is empty";
    for (char c : name) {
      // "/" is refused because it joins name and namespace: a target called "a/b" could not be
      // told from namespace "b" of target "a". The cast matters where char is signed: bytes of
      // non-ASCII UTF-8 letters would be negative there and count as control characters.
      if (c == ',' || c == '*' || c == '?' || c == '/' || c == ' ' || static_cast<unsigned char>(c) < 0x20) {
        return "holds a character that -target lists and patterns use (, * ? / or a blank): rename it";
      }
    }
    return std::nullopt;
  }

  // A lone string is taken as a list of one, so namespaces = "A" reads like namespaces = ["A"].
  Result<std::vector<std::string>> stringList(const toml::node& node, const std::string& key,
                                              const std::string& where) const {
    std::vector<std::string> items;
    if (auto text = node.value<std::string>(); text && node.is_string()) {
      items.push_back(*text);
      return items;
    }
    const toml::array* array = node.as_array();
    if (array == nullptr) {
      return failAt(node, fmt::format("key {} in {} must be a list of strings, not {}", Quote(key), where, typeName(node)));
    }
    for (const toml::node& item : *array) {
      if (!item.is_string()) {
        // Fails at the item, not the list, so that in a list spread over several lines the message
        // names the right one.
        return failAt(item, fmt::format("key {} in {} must be a list of strings, but holds {}", Quote(key), where,
                                        typeName(item)));
      }
      items.push_back(*item.value<std::string>());
    }
    return items;
  }

  Result<std::string> text(const toml::node& node, const std::string& key, const std::string& where) const {
    if (!node.is_string()) {
      return failAt(node, fmt::format("key {} in {} must be a string, not {}", Quote(key), where, typeName(node)));
    }
    return *node.value<std::string>();
  }

  // Reads one table, [defaults] or a target's. The refusals come before the lookup in kinds_, so a
  // refused key gets its own explanation whether or not it is a known option.
  Result<Table> readTable(const toml::table& table, const std::string& where, bool isTarget) {
    Table out;
    out.Line = static_cast<int>(table.source().begin.line);
    for (const auto& [key, node] : inFileOrder(table)) {
      std::string option = key;
      // compile_flags becomes compile-flags, and either spelling works in the file. Messages quote
      // `key`, the spelling the user wrote.
      std::replace(option.begin(), option.end(), '_', '-');
      if (key == "password" || option == "pass") {
        return failAt(*node, fmt::format("key {} in {} is refused: a password does not belong in a file kept with the "
                                         "sources; name an environment variable with password_env, or a file "
                                         "outside the repository with password_file",
                                         Quote(key), where));
      }
      if (option == "gitlab-token") {
        return failAt(*node, fmt::format("key {} in {} is refused: a token does not belong in a file kept with the "
                                         "sources; set the GITLAB_TOKEN environment variable instead",
                                         Quote(key), where));
      }
      if (option == "gitlab-url") {  // the GitLab token goes wherever it points
        return failAt(*node, fmt::format("key {} in {} is refused: the GitLab token is sent to the server it names, "
                                         "and a file kept with the sources may not choose where a token goes; give "
                                         "-gitlab-url on the command line",
                                         Quote(key), where));
      }
      if (option == "namespaces" && isTarget) continue;  // read by readTargets
      // These keys say where the password is found, not what it is. They go into fields of their
      // own and never into Settings.
      if (option == "password-env" || option == "password-file" || option == "pass-file") {
        auto value = text(*node, key, where);
        if (!value) return std::unexpected(value.error());
        if (value->empty()) return failAt(*node, fmt::format("key {} in {} is empty", Quote(key), where));
        auto refused = [&](const std::string& rule) {
          return failAt(*node, fmt::format("key {} in {} is refused: {}", Quote(key), where, rule));
        };
        if (option == "password-env") {
          if (auto rule = RefusedPasswordVariable(*value)) return refused(*rule);
          out.PasswordEnv = *value;
        } else {
          // The path is passed on as written, without fromFolder: it is judged against the secrets
          // folder, not the configuration file's. What is stored is the path this call returns.
          auto path = PasswordFileInSecretsFolder(*value, secretsFolder_);
          if (!path) return refused(path.error().message());
          out.PasswordFile = *path;
        }
        continue;
      }
      std::optional<cli::FlagKind> kind = kinds_(option);
      // Command options are refused even when kinds_ knows them, with the same message as a
      // misspelt key.
      if (!kind || contains(kCommandOptions, option)) {
        return failAt(*node, fmt::format("unknown key {} in {}: write an option's name with _ for - (compile_flags), "
                                         "or password_env, password_file{}",
                                         Quote(key), where, isTarget ? ", namespaces" : ""));
      }
      // dry_run under [targets.prod] stops here, while in [defaults] it goes on to be read.
      if (isTarget && contains(kWholeRunOptions, option)) {
        return failAt(*node, fmt::format("key {} in {} cannot differ between targets: it applies to the whole run, "
                                         "whose sources are read once for every target; put it in [defaults]",
                                         Quote(key), where));
      }
      auto value = readValue(*node, key, where, *kind);
      if (!value) return std::unexpected(value.error());
      // Only Text is rewritten. For a value of another kind it is empty, and fromFolder returns an
      // empty path unchanged.
      if (contains(kPathOptions, option)) value->Text = fromFolder(value->Text);
      out.Settings.push_back(Setting{option, std::move(*value), lineOf(*node)});
    }
    return out;
  }

  // Fills the one field of Value that belongs to `kind`; the others keep their defaults. The TOML
  // type must match, so a quoted "5" is no integer.
  Result<Value> readValue(const toml::node& node, const std::string& key, const std::string& where,
                          cli::FlagKind kind) const {
    Value value{.Kind = kind};
    switch (kind) {
      case cli::FlagKind::Text: {
        auto read = text(node, key, where);
        if (!read) return std::unexpected(read.error());
        value.Text = *read;
        break;
      }
      case cli::FlagKind::Integer:
        // The type is checked first because value<int64_t>() is permissive and would also convert
        // a boolean.
        if (!node.is_integer()) {
          return failAt(node, fmt::format("key {} in {} must be an integer, not {}", Quote(key), where, typeName(node)));
        }
        value.Integer = *node.value<int64_t>();
        break;
      case cli::FlagKind::Boolean:
        if (!node.is_boolean()) {
          return failAt(node, fmt::format("key {} in {} must be true or false, not {}", Quote(key), where, typeName(node)));
        }
        value.Boolean = *node.value<bool>();
        break;
      // Every kind not named above is read as a list of strings, so a new scalar kind needs a case
      // of its own.
      default: {
        auto items = stringList(node, key, where);
        if (!items) return std::unexpected(items.error());
        value.Items = std::move(*items);
        break;
      }
    }
    return value;
  }

  std::string path_;
  std::string secretsFolder_;
  std::filesystem::path folder_;
  // Held by reference: the caller's object must outlive the Reader, which ReadConfigText keeps
  // only for a single call.
  const OptionKinds& kinds_;
};

}  // namespace

// The bounds are checked before the parser sees the text. `path` is not opened here; it serves the
// messages and gives the folder for relative paths.
Result<ConfigFile> ReadConfigText(std::string_view text, const std::string& path, const OptionKinds& kinds,
                                  const std::string& secretsFolder) {
  if (std::optional<BoundsProblem> problem = FindBoundsProblem(text))
    return Fail(fmt::format("{}:{}: {}", path, problem->Line, problem->What));
  // toml::parse reports bad syntax by throwing, and the catch turns that into an ordinary failed
  // Result. `root` lives until Read has returned, which the node pointers inside the Reader depend
  // on.
  try {
    toml::table root = toml::parse(text, path);
    return Reader(path, kinds, secretsFolder).Read(root);
  } catch (const toml::parse_error& error) {
    return Fail(fmt::format("{}:{}:{}: {}", path, error.source().begin.line, error.source().begin.column,
                            error.description()));
  }
}

Result<ConfigFile> LoadConfigFile(const std::string& path, const OptionKinds& kinds, const std::string& secretsFolder) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  // One byte past the bound is enough to know the file is too large; the rest is never read.
  std::string text(kMaxConfigFileBytes + 1, '\0');
  // A file shorter than the buffer ends this read with the stream in a failed state, which is the
  // normal case and no error.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts off the zero bytes that the read did not overwrite; the parser would otherwise get them
  // as part of the text.
  text.resize(static_cast<size_t>(in.gcount()));
  return ReadConfigText(text, path, kinds, secretsFolder);
}

// Gives the first match, or nullptr when the option is not set. The pointer leads into
// table.Settings and holds only until that list changes.
const Setting* FindSetting(const Table& table, std::string_view option) {
  for (const Setting& setting : table.Settings)
    if (setting.Option == option) return &setting;
  return nullptr;
}

}  // namespace docferry::config
