// A parsed YAML document as a tree of nodes, built from the event stream of
// the YAML reader. Aliases are resolved to the node they name, so the tree is
// a directed acyclic graph: an alias may only name a node that is already
// complete, which keeps cycles out. The reader's own types stay in the .cc.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dravel {

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping };

  Kind kind = Kind::kScalar;
  std::string value;   // scalar text
  std::string tag;     // explicit tag in full form ("tag:yaml.org,2002:str"); empty if none
  bool plain = false;  // scalar written without quotes or block style
  int line = 0;        // counted from 1
  // Sequence items, or a mapping's keys and values alternately.
  std::vector<const YamlNode*> children;
};

struct YamlDocument {
  std::vector<std::unique_ptr<YamlNode>> nodes;  // owns every node
  const YamlNode* root = nullptr;                // null for an empty stream
};

// Nesting deeper than this is rejected; configuration files need a handful.
inline constexpr int kYamlMaxDepth = 1000;

// Aliases let a small file stand for an enormous document ("billion laughs"):
// what the aliases of one document add, counted as if each were written out
// in full, may hold no more nodes and scalar bytes than these. A file using
// anchors the way configurations do stays far below either.
inline constexpr std::size_t kYamlMaxAliasNodes = 1000000;
inline constexpr std::size_t kYamlMaxAliasBytes = std::size_t{32} << 20;

// Parses the first document of `text` (UTF-8, or UTF-8/UTF-16 with a
// byte-order mark). Syntax errors read "yaml: line N: <problem>"; an alias
// past the caps above gives "yaml: line N: document contains excessive
// aliasing", and memory running out "yaml: line N: out of memory".
Error parseYamlDocument(std::string_view text, YamlDocument* doc);

}  // namespace dravel
