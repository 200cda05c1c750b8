// SPDX-License-Identifier: MIT
// An SVG picture read back for the tests: parsed by libxml2 and queried with
// XPath (prefix s: for SVG), with the helpers the picture's tests share.
#pragma once

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <string>
#include <vector>

namespace harness {

// Parses SVG text once into a libxml2 tree that the object owns, then answers XPath queries with
// raw node pointers into that tree, from which the free functions read attributes and text. Those
// pointers must not outlive the document. Text that does not parse leaves a null tree, so check
// well_formed before querying.
class SvgDocument {
public:
    explicit SvgDocument(const std::string& text)
        : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "picture.svg", "UTF-8",
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
               xmlFreeDoc)
    {
    }

    bool well_formed() const { return doc_ != nullptr; }

    std::vector<xmlNode*> nodes(const std::string& xpath, xmlNode* under = nullptr) const
    {
        const std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(xmlXPathNewContext(doc_.get()),
                                                                                         xmlXPathFreeContext);
        // XPath 1.0 has no default namespace: a plain rect would not match an SVG element, s:rect
        // does.
        xmlXPathRegisterNs(context.get(), BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
        // Relative paths start at this node; a path beginning with / still searches from the
        // document's root.
        context->node = under;
        const std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
            xmlXPathEvalExpression(BAD_CAST xpath.c_str(), context.get()), xmlXPathFreeObject);
        std::vector<xmlNode*> found;
        // An invalid expression, or one that yields a number or string, gives an empty list.
        if (result && result->nodesetval != nullptr) {
            for (int i = 0; i < result->nodesetval->nodeNr; ++i)
                found.push_back(result->nodesetval->nodeTab[i]);
        }
        return found;
    }

    std::size_t count(const std::string& xpath) const { return nodes(xpath).size(); }

private:
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc_;
};

inline std::string attribute(xmlNode* node, const char* name)
{
    // xmlGetProp returns a copy the caller must free, or null when the attribute is missing, which
    // reads here like an empty one.
    const std::unique_ptr<xmlChar, decltype(xmlFree)> value(xmlGetProp(node, BAD_CAST name), xmlFree);
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

inline std::string text_of(xmlNode* node)
{
    const std::unique_ptr<xmlChar, decltype(xmlFree)> text(xmlNodeGetContent(node), xmlFree);
    return text ? reinterpret_cast<const char*>(text.get()) : "";
}

} // namespace harness
