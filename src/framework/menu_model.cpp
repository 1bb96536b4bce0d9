#include "framework/menu_model.h"

#include <array>
#include <cctype>
#include <utility>

namespace tavro::fw {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::array<std::pair<std::string_view, PredefinedItem>, 9> kPredefined = {{
    {"Separator", PredefinedItem::Separator},
    {"Copy", PredefinedItem::Copy},
    {"Cut", PredefinedItem::Cut},
    {"Paste", PredefinedItem::Paste},
    {"SelectAll", PredefinedItem::SelectAll},
    {"Undo", PredefinedItem::Undo},
    {"Redo", PredefinedItem::Redo},
    {"CloseWindow", PredefinedItem::CloseWindow},
    {"Quit", PredefinedItem::Quit},
}};

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  while (!text.empty()) {
    const std::size_t plus = text.find('+', 1);
    std::string_view part = text.substr(0, plus);
    text.remove_prefix(plus == std::string_view::npos ? text.size() : plus + 1);
    if (plus == std::string_view::npos) {
      if (part.empty()) return std::nullopt;
      accelerator.key = std::string(part);
      break;
    }
    const std::string name = lower(part);
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control" ||
        name == "cmd" || name == "command") {
      accelerator.control = true;
    } else if (name == "shift") {
      accelerator.shift = true;
    } else if (name == "alt" || name == "option") {
      accelerator.alt = true;
    } else if (name == "super" || name == "meta") {
      accelerator.super = true;
    } else {
      return std::nullopt;
    }
  }
  if (accelerator.key.empty()) return std::nullopt;
  return accelerator;
}

std::string mnemonic_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += "__";
    } else if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<PredefinedItem> predefined_from_name(std::string_view name) {
  for (const auto& [known, item] : kPredefined) {
    if (known == name) return item;
  }
  return std::nullopt;
}

std::string_view predefined_label(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Separator:
      return "";
    case PredefinedItem::Copy:
      return "_Copiar";
    case PredefinedItem::Cut:
      return "Recor_tar";
    case PredefinedItem::Paste:
      return "C_olar";
    case PredefinedItem::SelectAll:
      return "Selecionar _tudo";
    case PredefinedItem::Undo:
      return "_Desfazer";
    case PredefinedItem::Redo:
      return "_Refazer";
    case PredefinedItem::CloseWindow:
      return "_Fechar janela";
    case PredefinedItem::Quit:
      return "_Sair";
  }
  return "";
}

}  // namespace tavro::fw
