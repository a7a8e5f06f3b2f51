#include "config/yaml_tree.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <new>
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

bool hasUtf16Bom(std::string_view text) {
  return text.size() >= 2 &&
         ((text[0] == '\xff' && text[1] == '\xfe') || (text[0] == '\xfe' && text[1] == '\xff'));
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
      auto line =
          1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(p.problem_offset),
                         '\n');
      return Error::msg(fmt::format("yaml: line {}: {}", line, problem));
    }
    default:
      return Error::msg(fmt::format("yaml: line {}: {}", p.problem_mark.line + 1, problem));
  }
}

// An empty result stands for "no anchor"; libyaml does not deliver empty anchor names.
std::string anchorOf(const yaml_char_t* a) {
  return a != nullptr ? std::string(reinterpret_cast<const char*>(a)) : std::string();
}

// A node's size as if every alias in it were written out in full.
struct Expanded {
  std::size_t nodes = 0;
  std::size_t bytes = 0;  // of scalar text

  Expanded& operator+=(const Expanded& o) {
    nodes += o.nodes;
    bytes += o.bytes;
    return *this;
  }
};

struct Anchored {
  const YamlNode* node;
  Expanded size;
};

struct Open {
  YamlNode* node;
  std::string anchor;
  Expanded size{1, 0};
};

// Builds the tree from the events; `line` follows the event being read, for
// an allocation failure the caller reports.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, YamlDocument* doc, int* line)
      : text_(text), doc_(doc), line_(line) {}

  Error run(yaml_parser_t* parser) {
    Event ev;
    for (;;) {
      if (!ev.next(parser)) return parserError(*parser, text_);
      yaml_event_t& e = ev.get();
      *line_ = static_cast<int>(e.start_mark.line) + 1;
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_START_EVENT:
          break;
        case YAML_NO_EVENT:
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          // Only the first document counts; the rest of the stream is not read.
          return Error();
        case YAML_ALIAS_EVENT:
          if (Error err = alias(e); !err.ok()) return err;
          break;
        case YAML_SCALAR_EVENT:
          scalar(e);
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          if (Error err = openCollection(e); !err.ok()) return err;
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (Error err = closeCollection(); !err.ok()) return err;
          break;
      }
    }
  }

 private:
  void attach(const YamlNode* node, const Expanded& size) {
    if (open_.empty()) {
      doc_->root = node;
    } else {
      open_.back().node->children.push_back(node);
      open_.back().size += size;
    }
  }

  YamlNode* newNode(YamlNode::Kind kind, const yaml_mark_t& mark, const yaml_char_t* tag) {
    doc_->nodes.push_back(std::make_unique<YamlNode>());
    YamlNode* n = doc_->nodes.back().get();
    n->kind = kind;
    n->line = static_cast<int>(mark.line) + 1;
    if (tag != nullptr) n->tag = reinterpret_cast<const char*>(tag);
    return n;
  }

  Error alias(const yaml_event_t& e) {
    std::string name = anchorOf(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return Error::msg(fmt::format("yaml: line {}: unknown anchor '{}' referenced", *line_, name));
    }
    // Each addition is at most what the document held before it, so the
    // sums cannot overflow before they pass the caps.
    aliased_ += it->second.size;
    if (aliased_.nodes > kYamlMaxAliasNodes || aliased_.bytes > kYamlMaxAliasBytes) {
      return Error::msg(fmt::format("yaml: line {}: document contains excessive aliasing", *line_));
    }
    attach(it->second.node, it->second.size);
    return Error();
  }

  void scalar(const yaml_event_t& e) {
    YamlNode* n = newNode(YamlNode::Kind::kScalar, e.start_mark, e.data.scalar.tag);
    n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    n->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    const Expanded size{1, n->value.size()};
    if (e.data.scalar.anchor != nullptr) {
      anchors_.insert_or_assign(anchorOf(e.data.scalar.anchor), Anchored{n, size});
    }
    attach(n, size);
  }

  Error openCollection(const yaml_event_t& e) {
    const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
    if (static_cast<int>(open_.size()) >= kYamlMaxDepth) {
      return Error::msg(
          fmt::format("yaml: line {}: exceeded max depth of {}", *line_, kYamlMaxDepth));
    }
    YamlNode* n = newNode(seq ? YamlNode::Kind::kSequence : YamlNode::Kind::kMapping, e.start_mark,
                          seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
    open_.push_back(
        Open{n, anchorOf(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor)});
    return Error();
  }

  // Anchors are registered only once their node is complete, so an alias
  // can never name one of its own ancestors.
  Error closeCollection() {
    if (open_.empty()) return Error::msg("yaml: unbalanced collection end");
    Open done = std::move(open_.back());
    open_.pop_back();
    if (!done.anchor.empty()) {
      anchors_.insert_or_assign(done.anchor, Anchored{done.node, done.size});
    }
    attach(done.node, done.size);
    return Error();
  }

  const std::string_view text_;
  YamlDocument* const doc_;
  int* const line_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::vector<Open> open_;
  Expanded aliased_;  // what the aliases so far add
};

}  // namespace

Error parseYamlDocument(std::string_view text, YamlDocument* doc) {
  doc->nodes.clear();
  doc->root = nullptr;
  int line = 1;
  try {
    Parser parser(text);
    if (!parser.ok()) return Error::msg("yaml: out of memory");
    return TreeBuilder(text, doc, &line).run(parser.get());
  } catch (const std::bad_alloc&) {
    // A file within the size cap can still hold more nodes than the memory
    // left; that is an error in the file, not the end of the service.
    doc->nodes.clear();
    doc->root = nullptr;
    return Error::msg(fmt::format("yaml: line {}: out of memory", line));
  }
}

}  // namespace dravel
