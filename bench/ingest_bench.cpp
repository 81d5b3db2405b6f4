// Document ingestion throughput, in one run:
//   PDF pages/s (text, text + tables, text + images) on a generated 100-page
//   file, beside `mutool draw -F txt` on the same file; peak memory;
//   DOCX paragraphs/s on a 1,000-paragraph document;
//   chunking and claim extraction in MB/s and requirement extraction on a
//   200-page statement of work, beside the same algorithms in Python's `re`
//   (bench/ingest_reference.py, run as a child process).
// Run by hand: build/bench/ingest_bench [seconds-per-figure]
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ingest/chunking.hpp"
#include "core/ingest/intake.hpp"
#include "core/ingest/page_layout.hpp"
#include "core/kgraph/claim_extractor.hpp"
#include "vt/subprocess.hpp"
#include "python_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Calls `op` once untimed, so that first-use costs stay out, then at least once timed, even when
// `seconds` is 0. The division uses the real time, which may run past the limit: an `op` of 0.7 s
// with a limit of 2 s stops after three calls at 2.1 s and gives 1.43 per second.
double per_second(double seconds, const std::function<void()>& op) {
  op();
  std::size_t n = 0;
  const auto start = Clock::now();
  double el = 0;
  do {
    op();
    ++n;
    el = std::chrono::duration<double>(Clock::now() - start).count();
  } while (el < seconds);
  return static_cast<double>(n) / el;
}

std::string deflate(const std::string& in) {
  // compressBound gives the largest size the output can need. `n` goes into compress as the room
  // available and comes back as the bytes written, so the string is cut to it afterwards.
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size());
  out.resize(n);
  return out;
}

// Writes the PDF by hand. Objects are collected first and placed in the file at the end, since the
// cross-reference table needs the byte offset of each. An object's number is its position in
// `objs` plus one.
std::string make_pdf(int pages) {
  std::vector<std::string> objs;
  // Returns the size after the push, which is the object's number counted from 1, ready for use in
  // a reference such as "3 0 R".
  auto add = [&](std::string body) {
    objs.push_back(std::move(body));
    return objs.size();
  };
  // /Length must be the compressed size, because a reader uses it to find the end of the stream.
  auto stream = [&](const std::string& dict, const std::string& data) {
    std::string z = deflate(data);
    return "<< " + dict + " /Filter /FlateDecode /Length " + std::to_string(z.size()) + " >>\nstream\n" + z +
           "\nendstream";
  };
  const auto font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // An empty placeholder: each page names this object as its parent, but its own list of pages is
  // known only after the loop, which is when the body is filled in.
  const auto pages_id = add("");
  // The fixed seed gives the same noise on each run, and noise hardly compresses, so decoding the
  // image handles about 64 * 64 * 3 = 12,288 bytes. The pages share this one image object.
  std::mt19937 rng(7);
  std::string noise(64 * 64 * 3, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const auto image = add(stream("/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8", noise));
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    std::string ops;
    // The lines go down from y = 760 in steps of 12, so the last is at 760 - 468 = 292, above the
    // table that starts at 250.
    for (int l = 0; l < 40; ++l)
      ops += "BT /F1 9 Tf 50 " + std::to_string(760 - 12 * l) + " Td (Line " + std::to_string(l) + " of page " +
             std::to_string(p + 1) + ": the contractor shall deliver $1,200 by 03/15/2024 under NAICS 541511.) Tj ET\n";
    // Six horizontal rules from y = 250 to 150, with the five vertical ones below from x = 50 to
    // 450, enclose 5 rows and 4 columns.
    for (int r = 0; r <= 5; ++r) ops += "50 " + std::to_string(250 - 20 * r) + " m 450 " + std::to_string(250 - 20 * r) + " l S\n";
    for (int c = 0; c <= 4; ++c) ops += std::to_string(50 + 100 * c) + " 250 m " + std::to_string(50 + 100 * c) + " 150 l S\n";
    // Each text sits inside its cell: row 0 has its baseline at 236, between the rules at 250 and
    // 230, and starts 4 units right of the column's rule.
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 4; ++c)
        ops += "BT /F1 8 Tf " + std::to_string(54 + 100 * c) + " " + std::to_string(236 - 20 * r) + " Td (cell " +
               std::to_string(r) + "," + std::to_string(c) + ") Tj ET\n";
    // Covers x from 470 to 534, to the right of the table's edge at 450.
    ops += "q 64 0 0 64 470 150 cm /Im0 Do Q\n";
    const auto content = add(stream("", ops));
    const auto page = add("<< /Type /Page /Parent " + std::to_string(pages_id) + " 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                          std::to_string(font) + " 0 R >> /XObject << /Im0 " + std::to_string(image) + " 0 R >> >> /Contents " +
                          std::to_string(content) + " 0 R >>");
    kids += std::to_string(page) + " 0 R ";
  }
  objs[pages_id - 1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  const auto catalog = add("<< /Type /Catalog /Pages " + std::to_string(pages_id) + " 0 R >>");
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offs;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    // The offset is taken before the object is appended and counts from the first byte of the
    // file, header included.
    offs.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const auto xref = out.size();
  // The count is one more than the objects because entry 0, the head of the free list, is part of
  // the table.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  char buf[32];
  for (auto o : offs) {
    // An entry must be exactly 20 bytes, the space before the newline included, because readers
    // compute an entry's position from its number.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", o);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root " + std::to_string(catalog) +
         " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Builds the archive in memory with a single part, word/document.xml. Each paragraph has two runs
// with a tab between their texts, so the extractor has to join pieces.
std::string make_docx(int paragraphs) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  for (int i = 0; i < paragraphs; ++i)
    xml += "<w:p><w:r><w:t>Paragraph " + std::to_string(i) +
           ": the offeror shall describe its approach.</w:t></w:r><w:r><w:tab/><w:t>More text here.</w:t></w:r></w:p>";
  xml += "<w:tbl>";
  for (int r = 0; r < 20; ++r) xml += "<w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>b</w:t></w:r></w:p></w:tc></w:tr>";
  xml += "</w:tbl></w:body></w:document>";
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close gives up the archive's reference to the source. This extra reference keeps the
  // buffer alive so that the finished bytes can be read; zip_source_free below releases it.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  // The source points into `xml` without copying it, and the data is read at zip_close, so `xml`
  // must stay unchanged until then.
  zip_source_t* part = zip_source_buffer(za, xml.data(), xml.size(), 0);
  zip_file_add(za, "word/document.xml", part, ZIP_FL_OVERWRITE);
  zip_close(za);
  zip_source_open(src);
  // Seeking to the end and asking for the position gives the archive's size; the second seek goes
  // back for the read.
  zip_source_seek(src, 0, SEEK_END);
  const auto size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

// Whole paragraphs are added until the text reaches a million bytes, so it ends slightly longer;
// main therefore computes its MB from the real size.
std::string make_corpus() {
  std::string out;
  for (int i = 0; out.size() < 1'000'000; ++i) {
    out += "Section " + std::to_string(i) + " describes the work under RFP #AB-" + std::to_string(i) +
           ". The total contract value is $1,250,000.00 and Option Year 1: $300,000 applies. NAICS 541511 and ISO 9001 "
           "are required by January 15, 2025; CLIN 0001 Labor $5,000 per month.\nThe vendor shall support the agency "
           "with monitoring and reporting across every deployment site.\n\n";
  }
  return out;
}

// Each page mixes bullets under a heading, a numbered REQ line, ten "shall" sentences and one line
// of background, so the extractor has to both accept and pass over text. With 200 pages that makes
// 2000 "shall" sentences.
std::string make_sow(int pages) {
  std::string out;
  for (int p = 0; p < pages; ++p) {
    out += "## Technical Requirements " + std::to_string(p) + "\n";
    for (int i = 0; i < 8; ++i) out += "- Item " + std::to_string(i) + " covers reporting and data retention\n";
    out += "\nREQ-" + std::to_string(p) + ": The system must encrypt data at rest.\nIt applies to every store.\n\n";
    for (int i = 0; i < 10; ++i) out += "The contractor shall provide monthly status report number " + std::to_string(i) + ".\n";
    out += "Background text without any signal word at all.\n\n";
  }
  return out;
}

// A high-water mark for the whole process, in KiB on Linux, which does not go down again. main
// reads it after the PDF figures and before the other inputs are built, so that those do not
// count.
long peak_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

// atof gives 0 for an argument that is not a number, which leaves one timed call per figure.
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string pdf = make_pdf(100);
  std::printf("%-44s %14s\n", "figure", "value");
  auto pdf_rate = [&](bool tables, bool images) {
    vt::ingest::PdfOptions o{tables, images, {}};
    // One call handles the whole file, so the factor must equal the page count given to make_pdf.
    return 100.0 * per_second(seconds, [&] { (void)vt::ingest::extract_pdf(pdf, o); });
  };
  const double pdf_text = pdf_rate(false, false);
  std::printf("%-44s %14.0f\n", "PDF text, pages/s", pdf_text);
  std::printf("%-44s %14.0f\n", "PDF text + tables, pages/s", pdf_rate(true, false));
  std::printf("%-44s %14.0f\n", "PDF text + images, pages/s", pdf_rate(false, true));
  std::printf("%-44s %14ld\n", "peak resident memory, KiB", peak_kb());
  {
    // A writable array, because mkstemp puts the real name in place of the X's. If no file can be
    // made, the comparison is skipped.
    char path[] = "/tmp/vt_ingest_benchXXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
      (void)!write(fd, pdf.data(), pdf.size());
      close(fd);
      // Each call starts a new process, so the start-up is spread over 100 pages, whereas our own
      // figure has none.
      const double r = 100.0 * per_second(seconds, [&] {
        vt::subprocess::run({"mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", path});
      });
      std::printf("%-44s %14.0f\n", "mutool draw -F txt, pages/s (with start-up)", r);
      vt::bench::result("PDF text, pages/s, against mutool draw -F txt", pdf_text, r);
      unlink(path);
    }
  }
  const std::string docx = make_docx(1000);
  std::printf("%-44s %14.0f\n", "DOCX paragraphs/s",
              1000.0 * per_second(seconds, [&] { (void)vt::ingest::extract_docx(docx); }));

  const std::string corpus = make_corpus();
  const std::string sow = make_sow(200);
  // A megabyte is 10^6 bytes here; the Python figures compared below must use the same unit.
  const double mb = static_cast<double>(corpus.size()) / 1e6;
  const double chunk = mb * per_second(seconds, [&] { (void)vt::ingest::chunk_text(corpus, 1200, 150); });
  const double claims = mb * per_second(seconds, [&] { (void)vt::kgraph::extract_claims(corpus, false); });
  vt::ingest::intake::RequirementQuery q{"sow", std::nullopt};
  // Counts whole documents per second, unlike the two MB/s figures above.
  const double reqs = per_second(seconds, [&] { (void)vt::ingest::intake::extract_requirements(sow, q); });
  std::printf("%-44s %14.1f\n", "chunking, MB/s", chunk);
  std::printf("%-44s %14.1f\n", "claim extraction, MB/s", claims);
  std::printf("%-44s %14.1f\n", "requirements, 200-page SOW per s", reqs);

  vt::subprocess::Options opts;
  // The zero byte separates the two texts on the child's input; neither text contains one. It is
  // built as a string of length 1 because a "\0" literal would append nothing.
  opts.stdin_data = corpus + std::string(1, '\0') + sow;
  opts.timeout = std::chrono::milliseconds(600000);
  const auto r = vt::subprocess::run({VT_PYTHON, VT_SOURCE_DIR "/bench/ingest_reference.py", std::to_string(seconds)}, opts);
  // A failed reference is reported and the program still returns 0, since our own figures are
  // already printed.
  if (r.exit_code == 0) {
    const auto j = nlohmann::json::parse(r.out);
    // These three keys are what the reference script must print as JSON on its standard output.
    const double pc = j["chunking_mb_s"], pcl = j["claims_mb_s"], pr = j["requirements_docs_s"];
    // The ratio is ours over Python, and these are rates, so above 1 means ours is faster.
    std::printf("%-44s %14.1f  (%.1fx)\n", "Python re: chunking, MB/s", pc, chunk / pc);
    vt::bench::result("chunking, MB/s", chunk, pc);
    vt::bench::result("claim extraction, MB/s", claims, pcl);
    vt::bench::result("requirement extraction, 200-page SOW per s", reqs, pr);
    std::printf("%-44s %14.1f  (%.1fx)\n", "Python re: claim extraction, MB/s", pcl, claims / pcl);
    std::printf("%-44s %14.2f  (%.1fx)\n", "Python re: requirements, SOW per s", pr, reqs / pr);
  } else {
    std::printf("Python reference failed: %s\n", r.err.c_str());
  }
  return 0;
}
