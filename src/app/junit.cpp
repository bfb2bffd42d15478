#include "app/junit.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <pugixml.hpp>
#include <sstream>

#include "app/junit_tests.h"
#include "app/one_line_summary.h"
#include "app/output_file.h"
#include "app/report.h"
#include "kinds/document_kinds.h"
#include "net/secret_mask.h"
#include "util/cancel.h"
#include "util/text_case.h"
#include "util/utf8.h"

namespace docferry::app {
namespace {

// XML 1.0 allows no control character but tab and line ends, and only whole UTF-8 characters:
// the others are dropped, and a byte that is not UTF-8 becomes U+FFFD.
std::string xmlText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t code = 0;
    size_t length = DecodeUtf8(text, pos, code);
    if (length == 0) {
      AppendUtf8(clean, U'\uFFFD');
      ++pos;
      continue;
    }
    bool allowed = code == '\t' || code == '\n' || code == '\r' ||
                   (code >= 0x20 && code != 0x7F && code != 0xFFFE && code != 0xFFFF);
    if (allowed) clean.append(text.substr(pos, length));
    pos += length;
  }
  return clean;
}

std::string seconds(int64_t millis) { return fmt::format("{}.{:03}", millis / 1000, millis % 1000); }

// The texts of the compile's errors: the console's error lines, then the status errors, each once.
std::vector<std::string> compileErrorTexts(const pipeline::PipelineResult& result) {
  std::vector<std::string> texts;
  auto add = [&](std::string text) {
    if (!text.empty() && std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  };
  for (const std::string& line : result.Compile.Console) {
    if (line.find("ERROR:") != std::string::npos || line.find("ERROR #") != std::string::npos) add(line);
  }
  for (const nlohmann::json& error : result.Compile.Errors) {
    if (error.is_string()) {
      add(error.get<std::string>());
    } else if (error.is_object() && error.contains("error") && error["error"].is_string()) {
      add(error["error"].get<std::string>());
    } else {
      add(error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  // A compile that failed without listing errors (the request failed, time ran out) says why here.
  if (texts.empty() && result.Compile.Failure) add(result.Compile.Failure->message());
  return texts;
}

// The sources a compiled routine name may come from: "X.int" is compiled from "X.mac", and
// "Demo.App.1.int" is a routine generated from the class Demo.App.
void addRoutineSources(const std::string& name, std::vector<std::string>& candidates) {
  static const RE2 kGeneratedRoutine(R"((?i)^(.+)\.\d+\.int$)");
  static const RE2 kIntermediate(R"((?i)^(.+)\.int$)");
  std::string base;
  if (RE2::FullMatch(name, kGeneratedRoutine, &base)) candidates.push_back(kinds::ClassDocName(base));
  if (RE2::FullMatch(name, kIntermediate, &base)) candidates.push_back(kinds::IntermediateSourceName(base));
}

// The listed document an error text names, by its index; nullopt when it names none.
// "ERROR: Demo.Bad.cls(Go+2) #1026: ..." names Demo.Bad.cls; "... class 'Demo.Bad'" names Demo.Bad.cls;
// "ERROR #5475: Error compiling routine: X.mac." names X.mac; "ERROR: X.int(5) ..." names X.mac.
std::optional<size_t> documentNamed(const std::string& text, const std::map<std::string, size_t>& byLowerName) {
  static const RE2 kConsoleLine(R"(ERROR:\s*([^\s(:]+))");
  static const RE2 kClassName(R"(class '([^']+)')");
  static const RE2 kRoutineName(R"((?i)routine:?\s+'?([^\s'(]+?)'?\.?(?:\s|\(|$))");
  std::vector<std::string> candidates;
  std::string name;
  if (RE2::PartialMatch(text, kConsoleLine, &name)) {
    candidates.push_back(name);
    candidates.push_back(kinds::ClassDocName(name));
    addRoutineSources(name, candidates);
  }
  if (RE2::PartialMatch(text, kClassName, &name)) candidates.push_back(kinds::ClassDocName(name));
  if (RE2::PartialMatch(text, kRoutineName, &name)) {
    candidates.push_back(name);
    addRoutineSources(name, candidates);
  }
  for (const std::string& candidate : candidates) {
    if (auto found = byLowerName.find(ToLowerText(candidate)); found != byLowerName.end()) return found->second;
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

struct Counts {
  int Tests = 0, Failures = 0, Errors = 0, Skipped = 0;
};

pugi::xml_node addCase(pugi::xml_node suite, Counts& counts, const std::string& classname, const std::string& name) {
  ++counts.Tests;
  pugi::xml_node testcase = suite.append_child("testcase");
  testcase.append_attribute("classname") = xmlText(classname).c_str();
  testcase.append_attribute("name") = xmlText(name).c_str();
  return testcase;
}

// A <failure> or <error> with a one-line message and the whole text. Plain escaped text, never
// CDATA, so a "]]>" in a server's message cannot end anything.
void addProblem(pugi::xml_node testcase, const char* element, const std::string& type, const std::string& message,
                const std::string& text) {
  pugi::xml_node problem = testcase.append_child(element);
  problem.append_attribute("message") = xmlText(OneLineSummary(message)).c_str();
  problem.append_attribute("type") = type.c_str();
  problem.append_child(pugi::node_pcdata).set_value(xmlText(text).c_str());
}

void setTotals(pugi::xml_node node, const std::string& name, const Counts& counts, std::chrono::milliseconds time) {
  node.append_attribute("name") = xmlText(name).c_str();
  node.append_attribute("tests") = counts.Tests;
  node.append_attribute("failures") = counts.Failures;
  node.append_attribute("errors") = counts.Errors;
  node.append_attribute("skipped") = counts.Skipped;
  node.append_attribute("time") = seconds(time.count()).c_str();
}

void addSystemOut(pugi::xml_node testcase, const std::string& text) {
  testcase.append_child("system-out").append_child(pugi::node_pcdata).set_value(xmlText(text).c_str());
}

// The run's error is its test methods' verdict, which the test classes' suites show case by
// case (not a time limit, or a test run that could not start).
bool failedByTestMethods(const RunRecord& record) {
  if (record.Result == nullptr || !record.Result->Tests.Outcome) return false;
  const pipeline::UnitTestOutcome& tests = *record.Result->Tests.Outcome;
  return tests.Failure && !tests.TimedOut && (tests.Failed > 0 || !tests.ClassErrors.empty());
}

// One <testsuite> for the run `record` tells of, named `name`, followed by one per test class
// the run's tests ran; gives the counts of them all.
Counts appendSuite(pugi::xml_node root, const RunRecord& record, const std::string& name) {
  const std::vector<pipeline::DocumentRecord> documents = DocumentsOf(record.Result);
  const std::string& ns = record.Ns;

  // Compile errors by the document they name; the rest belong to the compile as a whole.
  std::map<std::string, size_t> byLowerName;
  for (size_t i = 0; i < documents.size(); ++i) byLowerName.emplace(ToLowerText(documents[i].DocName), i);
  std::vector<std::vector<std::string>> compileErrorsOf(documents.size());
  std::vector<std::string> unattributed;
  const bool compiled = record.Result != nullptr && record.Result->Compile.Requested;
  if (compiled) {
    for (std::string& text : compileErrorTexts(*record.Result)) {
      if (std::optional<size_t> index = documentNamed(text, byLowerName))
        compileErrorsOf[*index].push_back(std::move(text));
      else
        unattributed.push_back(std::move(text));
    }
  }

  pugi::xml_node suite = root.append_child("testsuite");
  Counts counts;

  for (size_t i = 0; i < documents.size(); ++i) {
    const pipeline::DocumentRecord& document = documents[i];
    pugi::xml_node testcase = addCase(suite, counts, ns, document.DocName);
    testcase.append_attribute("file") = xmlText(document.RelPath).c_str();
    testcase.append_attribute("time") = seconds(document.Millis).c_str();
    const std::string outcome(OutcomeName(document.Outcome));
    if (document.Outcome == pipeline::DocumentOutcome::Failed ||
        (document.Error && document.Outcome != pipeline::DocumentOutcome::Skipped)) {
      ++counts.Failures;
      std::string message = document.Error.value_or(outcome);
      const bool drifted = document.Outcome == pipeline::DocumentOutcome::Drifted;
      addProblem(testcase, "failure", drifted ? "drift" : "upload", message, message);
    } else if (!compileErrorsOf[i].empty()) {
      ++counts.Failures;
      addProblem(testcase, "failure", "compile", compileErrorsOf[i].front(), joined(compileErrorsOf[i]));
    } else if (document.Outcome == pipeline::DocumentOutcome::Skipped) {
      ++counts.Skipped;
      std::string why = record.mode() == pipeline::RunMode::DryRun ? "dry run: not uploaded" : "not uploaded";
      testcase.append_child("skipped").append_attribute("message") = why.c_str();
    } else {
      addSystemOut(testcase, outcome);  // uploaded, unchanged, or a planned action
    }
    if (document.Drifted && document.Outcome == pipeline::DocumentOutcome::Uploaded) {
      testcase.append_child("system-err").append_child(pugi::node_pcdata).set_value(
          "drifted: the server's copy matched no commit of the repository, and this deploy overwrote it");
    }
  }

  if (compiled) {
    pugi::xml_node testcase = addCase(suite, counts, ns, "compile");
    testcase.append_attribute("time") = seconds(record.Result->Compile.Millis).c_str();
    if (!unattributed.empty()) {
      ++counts.Failures;
      addProblem(testcase, "failure", "compile", unattributed.front(), joined(unattributed));
    }
    if (!record.Result->Compile.Console.empty()) addSystemOut(testcase, joined(record.Result->Compile.Console));
  }
  // A run that stopped on its own error, or was cancelled, must not read as passed. Failed test
  // methods are told in their own suites below; a run failed only by them adds nothing here.
  if (record.Cancelled || (record.Error && counts.Failures == 0 && !failedByTestMethods(record))) {
    ++counts.Errors;
    pugi::xml_node testcase = addCase(suite, counts, ns, "run");
    std::string message = record.Cancelled ? "the run was cancelled" : *record.Error;
    addProblem(testcase, "error", record.Cancelled ? "cancelled" : "run", message, message);
  }

  setTotals(suite, name, counts, record.Duration);
  // JUnit's timestamp has no zone and no fraction; ours is UTC.
  suite.append_attribute("timestamp") = FormatUtcTimestamp(record.Started).substr(0, 19).c_str();
  if (record.Result != nullptr && record.Result->Tests.Outcome) {
    JUnitTotals tests = AppendTestSuites(root, *record.Result->Tests.Outcome);
    counts.Tests += tests.Tests;
    counts.Failures += tests.Failures;
    counts.Errors += tests.Errors;
    counts.Skipped += tests.Skipped;
  }
  return counts;
}

pugi::xml_node startDocument(pugi::xml_document& xml) {
  pugi::xml_node declaration = xml.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  return xml.append_child("testsuites");
}

std::string saved(const pugi::xml_document& xml) {
  std::ostringstream out;
  xml.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace

std::string JUnitText(std::string_view text) { return xmlText(text); }

std::string BuildJUnitReport(const RunRecord& record) {
  pugi::xml_document xml;
  pugi::xml_node root = startDocument(xml);
  setTotals(root, "docferry", appendSuite(root, record, "docferry"), record.Duration);
  return saved(xml);
}

std::string BuildFleetJUnitReport(const std::vector<FleetSuite>& suites, std::chrono::milliseconds duration) {
  pugi::xml_document xml;
  pugi::xml_node root = startDocument(xml);
  Counts total;
  for (const FleetSuite& fleetSuite : suites) {
    const std::string name = "docferry:" + fleetSuite.Target;
    Counts counts;
    if (fleetSuite.Record != nullptr) {
      counts = appendSuite(root, *fleetSuite.Record, name);
    } else {  // never started: shown, so a rollout cut short is not mistaken for a whole one
      pugi::xml_node suite = root.append_child("testsuite");
      pugi::xml_node testcase = addCase(suite, counts, fleetSuite.Target, "run");
      ++counts.Skipped;
      testcase.append_child("skipped").append_attribute("message") = "not started: an earlier target failed";
      setTotals(suite, name, counts, std::chrono::milliseconds(0));
    }
    total.Tests += counts.Tests;
    total.Failures += counts.Failures;
    total.Errors += counts.Errors;
    total.Skipped += counts.Skipped;
  }
  setTotals(root, "docferry", total, duration);
  return saved(xml);
}

Result<void> CheckJUnitPath(const std::string& path) { return CheckOutputPath(path, "JUnit report"); }

Result<void> WriteJUnitReport(const std::string& path, const RunRecord& record,
                              const std::vector<std::string>& secrets) {
  return WriteJUnitText(path, BuildJUnitReport(record), secrets);
}

Result<void> WriteJUnitText(const std::string& path, const std::string& xml, const std::vector<std::string>& secrets) {
  ReportWriting writing;  // as for the JSON report: no signal ends the process half way
  std::string text = xml;
  // A secret holding "&", "<", ">" or a quote stands in the XML in its escaped form, which
  // differs between element text and attribute values.
  std::vector<std::string> shownForms = secrets;
  for (const std::string& secret : secrets) {
    std::string inText, inAttribute;
    for (char c : secret) {
      const char* entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : nullptr;
      inText += entity != nullptr ? std::string(entity) : std::string(1, c);
      inAttribute += c == '"' ? std::string("&quot;") : entity != nullptr ? std::string(entity) : std::string(1, c);
    }
    shownForms.push_back(inText);
    shownForms.push_back(inAttribute);
  }
  net::MaskSecrets(text, shownForms);
  return WriteFileAtomically(path, text, "JUnit report");
}

}  // namespace docferry::app
