#pragma once
// Small PDFs written byte by byte for the paper tests and the paper
// benchmark: one page object per content stream, all sharing Helvetica
// (WinAnsi) as the font /F1, and an exact cross-reference table, so that
// qpdf, poppler and Qt PDF read them without repair.
//
//   const std::string pdf = test_support::pdf_document({"BT /F1 24 Tf 72 700 Td (Vowels) Tj ET\n"});
#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

// A PDF whose page n draws `contents[n]`; every page carries `page_keys`
// (its boxes, its rotation, anything else of the page dictionary).
inline std::string pdf_document(const std::vector<std::string>& contents,
                                const std::string& page_keys = "/MediaBox [0 0 612 792]") {
    std::vector<std::string> objects;  // object n is objects[n - 1]
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (std::size_t page = 0; page < contents.size(); ++page) kids += std::to_string(4 + 2 * page) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (std::size_t page = 0; page < contents.size(); ++page) {
        objects.push_back("<< /Type /Page /Parent 2 0 R " + page_keys + " /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                          std::to_string(5 + 2 * page) + " 0 R >>");
        const std::string& content = contents[page];
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          (content.ends_with('\n') ? "" : "\n") + "endstream");
    }
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace test_support
