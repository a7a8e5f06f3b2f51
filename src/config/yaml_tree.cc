/*
 * Builds the node tree from libyaml's event stream in one loop, with an explicit stack of open
 * collections instead of recursion. A scalar is attached to its parent at once, a collection when
 * its end event arrives; whatever completes with the stack empty becomes the root. The document
 * owns the nodes, and children, anchors and stack entries are plain pointers to them. Parser and
 * Event release libyaml's memory on every return path, so text taken from an event is copied into
 * the node before the next event is read.
 */
#include "config/yaml_tree.h"

#include <yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace dravel {

namespace {

// Owns a libyaml parser for the duration of one parse.
class Parser {
 public:
  // The parser reads straight from `text` without copying it, so the text has to outlive this
  // object.
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~Parser() {
    // A parser whose initialisation failed must not be deleted.
    if (ok_) yaml_parser_delete(&parser_);
  }
  // A copy would release the same libyaml buffers a second time.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Holds one event at a time. Each next() frees the previous event, and with it every string that
// event pointed to.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool next(yaml_parser_t* p) {
    if (filled_) yaml_event_delete(&event_);
    // After a failed parse there is nothing to free, so the flag follows the result and keeps the
    // destructor from deleting the event.
    filled_ = yaml_parser_parse(p, &event_) != 0;
    return filled_;
  }
  yaml_event_t& get() { return event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

// In UTF-16 a byte equal to '\n' may be half of another character, so counting such bytes would
// give a wrong line.
bool hasUtf16Bom(std::string_view text) {
  return text.size() >= 2 && ((text[0] == '\xff' && text[1] == '\xfe') ||
                              (text[0] == '\xfe' && text[1] == '\xff'));
}

Error parserError(const yaml_parser_t& p, std::string_view text) {
  const char* problem = p.problem != nullptr ? p.problem : "unknown error";
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return Error::msg("yaml: out of memory");
    case YAML_READER_ERROR: {
      // The reader knows only a byte offset; in UTF-8 input the line
      // follows from it.
      if (hasUtf16Bom(text) || p.problem_offset > text.size()) {
        return Error::msg(fmt::format("yaml: {}", problem));
      }
      auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(p.problem_offset), '\n');
      return Error::msg(fmt::format("yaml: line {}: {}", line, problem));
    }
    default:
      // libyaml counts lines from 0.
      return Error::msg(fmt::format("yaml: line {}: {}", p.problem_mark.line + 1, problem));
  }
}

// An empty result stands for "no anchor"; libyaml does not deliver empty anchor names.
std::string anchorOf(const yaml_char_t* a) {
  return a != nullptr ? std::string(reinterpret_cast<const char*>(a)) : std::string();
}

// The anchor is kept from the start event, because the end event that completes the node does not
// carry it.
struct Open {
  YamlNode* node;
  std::string anchor;
};

}  // namespace

// After an error the document may hold part of the nodes, and even a root if the fault comes
// behind it, so the result has to be checked before the tree is used.
Error parseYamlDocument(std::string_view text, YamlDocument* doc) {
  doc->nodes.clear();
  doc->root = nullptr;
  Parser parser(text);
  if (!parser.ok()) return Error::msg("yaml: out of memory");

  // Anchors are registered only once their node is complete, so an alias can
  // never name one of its own ancestors.
  std::unordered_map<std::string, const YamlNode*> anchors;
  std::vector<Open> open;

  // An alias passes a node that already has a parent, so one node may be a child in several
  // places.
  auto attach = [&](const YamlNode* node) {
    if (open.empty()) {
      doc->root = node;
    } else {
      open.back().node->children.push_back(node);
    }
  };
  auto newNode = [&](YamlNode::Kind kind, const yaml_mark_t& mark, const yaml_char_t* tag) {
    // Each node has its own allocation, so pointers to it stay valid when the vector grows.
    doc->nodes.push_back(std::make_unique<YamlNode>());
    YamlNode* n = doc->nodes.back().get();
    n->kind = kind;
    n->line = static_cast<int>(mark.line) + 1;
    if (tag != nullptr) n->tag = reinterpret_cast<const char*>(tag);
    return n;
  };

  Event ev;
  for (;;) {
    if (!ev.next(parser.get())) return parserError(*parser.get(), text);
    yaml_event_t& e = ev.get();
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        break;
      // A stream without a document ends here with the root still null, which is a success.
      case YAML_NO_EVENT:
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document counts; the rest of the stream is not read.
        return Error();
      case YAML_ALIAS_EVENT: {
        std::string name = anchorOf(e.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return Error::msg(fmt::format("yaml: line {}: unknown anchor '{}' referenced",
                                        e.start_mark.line + 1, name));
        }
        attach(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        YamlNode* n = newNode(YamlNode::Kind::kScalar, e.start_mark, e.data.scalar.tag);
        n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        // A repeated anchor name replaces the earlier entry for later aliases; aliases already
        // attached keep the old node.
        if (e.data.scalar.anchor != nullptr) anchors[anchorOf(e.data.scalar.anchor)] = n;
        attach(n);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        // The stack size is the number of enclosing collections, so 1000 nested ones pass and the
        // next is refused. Scalars do not count.
        if (static_cast<int>(open.size()) >= kYamlMaxDepth) {
          return Error::msg(fmt::format("yaml: line {}: exceeded max depth of {}",
                                        e.start_mark.line + 1, kYamlMaxDepth));
        }
        YamlNode* n = newNode(seq ? YamlNode::Kind::kSequence : YamlNode::Kind::kMapping,
                              e.start_mark,
                              seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        open.push_back(Open{n, anchorOf(seq ? e.data.sequence_start.anchor
                                            : e.data.mapping_start.anchor)});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (open.empty()) return Error::msg("yaml: unbalanced collection end");
        Open done = std::move(open.back());
        // The pop must come before attach(), or the collection would be added to its own children.
        // For "{a: [1, 2]}" the sequence is popped and goes under the mapping after "a"; then the
        // mapping is popped and becomes the root.
        open.pop_back();
        if (!done.anchor.empty()) anchors[done.anchor] = done.node;
        attach(done.node);
        break;
      }
    }
  }
}

}  // namespace dravel
