// The kitchen ticket as it comes out: page size and text of its PDF (poppler-utils),
// the ESC/POS raster decoded and compared with the PDF's rendering, the formats under
// Brazilian settings, and the item query on a real Firebird connection.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "db/shared_connection.h"
#include "kitchen/escpos.h"
#include "kitchen/frm_impri_itens_mesa.h"
#include "kitchen/ticket.h"
#include "support/firebird_test_db.h"
#include "support/temp_dir.h"
#include "support/run_command.h"

using namespace duna;
using namespace duna::kitchen;
using namespace duna::test;

namespace {

TicketContent content(std::optional<TicketItem> item) {
  TicketContent c;
  c.codMesa = "MESA 05";
  c.sequencia = "SEQUENCIA 03";
  c.item = std::move(item);
  c.layoutTime = QDateTime(QDate(2026, 3, 7), QTime(9, 5, 4));
  return c;
}

TicketItem item(const QString& obs) { return {42, QString::fromUtf8("Pão de queijo"), 1234.5, obs}; }

struct PdfFacts {
  double widthPt = 0, heightPt = 0;
  int pages = 0;
  std::string text;
};

PdfFacts pdfFacts(const TempDir& dir, const QByteArray& pdf, const std::string& name = "t.pdf") {
  const auto path = dir / name;
  writeAll(path, pdf.toStdString());
  PdfFacts f;
  const std::string info = run("pdfinfo '" + path.string() + "'");
  std::smatch m;
  if (std::regex_search(info, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)"))) {
    f.widthPt = std::stod(m[1]);
    f.heightPt = std::stod(m[2]);
  }
  if (std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) f.pages = std::stoi(m[1]);
  f.text = run("pdftotext -layout '" + path.string() + "' -");
  return f;
}

constexpr double kPtPerUnit = 0.75;

std::filesystem::path artifacts() {
  auto p = std::filesystem::path(DUNA_BUILD_DIR) / "artifacts";
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace

TEST(TicketFormat, MasksUnderBrazilianSettings) {
  // The C library follows them too (the locale is installed by scripts/setup).
  char decimal[8];
  std::snprintf(decimal, sizeof decimal, "%.1f", 0.5);
  EXPECT_STREQ(decimal, "0,5");
  // Only the ticket's own texts follow it: the paper CUPS is asked for never does.
  EXPECT_EQ(mediaOption(69.06), "Custom.75x69.06mm");
  EXPECT_EQ(mediaOption(106.6), "Custom.75x106.60mm");
  struct {
    qint64 code;
    const char* text;
  } codes[] = {{42, "000042"}, {0, "000000"}, {123456, "123456"}, {12345678, "12345678"}};
  for (const auto& c : codes) EXPECT_EQ(formatCodProd(c.code).toStdString(), c.text);
  struct {
    double q;
    const char* text;
  } qs[] = {{1234.5, "1.234,50"}, {2, "2,00"}, {0.125, "0,13"}, {0, "0,00"}, {1234567.891, "1.234.567,89"}};
  for (const auto& q : qs) EXPECT_EQ(formatQuantidade(q.q).toStdString(), q.text) << q.q;
  EXPECT_EQ(formatLayoutTime(QDateTime(QDate(2026, 3, 7), QTime(9, 5, 4))).toStdString(), "07/03/2026 09:05:04");
}

TEST(TicketLayout, PageIsAsLongAsItsBands) {
  TempDir dir;
  struct Case {
    std::optional<TicketItem> item;
    double units;
  } cases[] = {
      {std::nullopt, 8 + 61 + 116 + 8},   // header and footer only
      {item(""), 8 + 61 + 68 + 116 + 8},  // no observation: short detail
      {item(" "), 8 + 61 + 210 + 116 + 8},  // blanks are text
      {item(QString(10000, QChar('x'))), 8 + 61 + 210 + 116 + 8},
  };
  for (const auto& c : cases) {
    const TicketPage page = layoutTicket(content(c.item));
    EXPECT_DOUBLE_EQ(page.heightUnits(), c.units);
    const PdfFacts f = pdfFacts(dir, renderPdf(page));
    EXPECT_EQ(f.pages, 1);
    // The PDF's page box is in whole points.
    EXPECT_NEAR(f.widthPt, 75 / 25.4 * 72, 0.5);
    EXPECT_NEAR(f.heightPt, c.units * kPtPerUnit, 0.5);
  }
}

TEST(TicketLayout, TextOfThePdf) {
  TempDir dir;
  const PdfFacts f = pdfFacts(dir, renderPdf(layoutTicket(content(item("Sem cebola, bem passado")))));
  for (const char* s : {"MESA 05", "SEQUENCIA 03", "Codigo", "Nome", "Quantidade", "000042", "Pão de queijo",
                        "1.234,50", "Observaçao:", "Sem cebola, bem passado", "07/03/2026 09:05:04"})
    EXPECT_NE(f.text.find(s), std::string::npos) << s << "\n" << f.text;
  // The footer ends with a line holding only a full stop.
  std::string t = f.text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\f' || t.back() == ' ')) t.pop_back();
  EXPECT_EQ(t.substr(t.find_last_of('\n') + 1).find_first_not_of(' '), t.substr(t.find_last_of('\n') + 1).size() - 1);
  EXPECT_EQ(t.back(), '.');

  // Header and footer only: no item line, no caption.
  const PdfFacts empty = pdfFacts(dir, renderPdf(layoutTicket(content(std::nullopt))));
  EXPECT_NE(empty.text.find("MESA 05"), std::string::npos);
  EXPECT_EQ(empty.text.find("Observaçao:"), std::string::npos);
  EXPECT_EQ(empty.text.find("000042"), std::string::npos);
}

TEST(TicketLayout, LongObservationShrinksBeforeItIsClipped) {
  TempDir dir;
  // Several lines too many at 10 pt: drawn smaller, every word still there.
  QString words;
  for (int i = 0; i < 60; ++i) words += QStringLiteral("palavra%1 ").arg(i);
  const TicketPage mid = layoutTicket(content(item(words.trimmed())));
  EXPECT_LT(mid.obsPointSize, 10);
  EXPECT_GE(mid.obsPointSize, 6);
  const PdfFacts f = pdfFacts(dir, renderPdf(mid));
  for (int i : {0, 30, 59}) EXPECT_NE(f.text.find("palavra" + std::to_string(i)), std::string::npos) << i;

  // 10,000 characters: 6 pt and clipped to the area, the band keeps its 210 units.
  const TicketPage huge = layoutTicket(content(item(QString(10000, QChar('y')))));
  EXPECT_EQ(huge.obsPointSize, 6);
  EXPECT_EQ(huge.detailHeight, 210);
  EXPECT_GT(huge.obsLines.size(), 20);

  // A product name of 300 characters stays on its line.
  TicketItem longName = item("");
  longName.nomeProd = QString(300, QChar('N'));
  EXPECT_NEAR(pdfFacts(dir, renderPdf(layoutTicket(content(longName)))).heightPt, (8 + 61 + 68 + 116 + 8) * kPtPerUnit,
              0.5);
}

// The raw queue's ESC/POS, decoded back into an image, shows what the PDF shows.
TEST(TicketRaster, EscPosMatchesThePdfRendering) {
  TempDir dir;
  struct Case {
    const char* name;
    QString obs;
  } cases[] = {{"ticket-com-obs", "Sem cebola, bem passado"}, {"ticket-sem-obs", ""}};
  for (const auto& c : cases) {
    const TicketPage page = layoutTicket(content(item(c.obs)));
    const QByteArray escpos = escPosTicket(renderRaster(page));
    ASSERT_TRUE(escpos.startsWith("\x1b\x40"));
    ASSERT_TRUE(escpos.endsWith(QByteArray("\x1b\x64\x04\x1d\x56\x01", 6)));
    const QImage decoded = decodeEscPosRaster(escpos);
    ASSERT_FALSE(decoded.isNull());

    // The PDF at 8 dots per mm, cut to the printable width (inside 8 units on the left).
    writeAll(dir / "p.pdf", renderPdf(page).toStdString());
    run("pdftoppm -r 203.2 -png -singlefile '" + (dir / "p.pdf").string() + "' '" + (dir / "p").string() + "'");
    const QImage pdfImage(QString::fromStdString((dir / "p.png").string()));
    ASSERT_FALSE(pdfImage.isNull());
    std::filesystem::copy_file(dir / "p.png", artifacts() / (std::string(c.name) + ".png"),
                               std::filesystem::copy_options::overwrite_existing);
    decoded.save(QString::fromStdString((artifacts() / (std::string(c.name) + "-escpos.png")).string()));

    EXPECT_NEAR(decoded.height(), pdfImage.height(), 2);
    const int offset = qRound(8 * 8 * 25.4 / 96);
    auto black = [](const QImage& img, int x, int y) {
      return x >= 0 && y >= 0 && x < img.width() && y < img.height() && qGray(img.pixel(x, y)) < 128;
    };
    // Ink of each image found within one dot in the other.
    auto near = [&](const QImage& img, int x, int y) {
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (black(img, x + dx, y + dy)) return true;
      return false;
    };
    int ink = 0, matched = 0, pdfInk = 0, pdfMatched = 0;
    for (int y = 0; y < decoded.height(); ++y)
      for (int x = 0; x < decoded.width(); ++x) {
        if (black(decoded, x, y)) {
          ++ink;
          matched += near(pdfImage, x + offset, y);
        }
        if (black(pdfImage, x + offset, y)) {
          ++pdfInk;
          pdfMatched += near(decoded, x, y);
        }
      }
    ASSERT_GT(ink, 1000);
    EXPECT_GT(double(matched) / ink, 0.95) << c.name;
    EXPECT_GT(double(pdfMatched) / pdfInk, 0.95) << c.name;
  }
}

// The ticket reads its item over its own connection: the observation rule, a missing
// product, a failing layout, and a connection the server dropped between tickets.
class TicketQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.execute("INSERT INTO ACADPROD (CODIGO, NOME, GRUPO) VALUES (42, 'Pão de queijo', 1)");
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS) VALUES (5, 3, 42, 2.5, 'Sem sal')");
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS) VALUES (5, 4, 42, 1, NULL)");
    conn.execute("INSERT INTO MESA_ITEM (COD_MESA, SEQ_ITEM, COD_PROD, QUANTIDADE, OBS) VALUES (5, 5, 77, 1, 'x')");
  }
  std::optional<TicketPage> prepare(db::Connection& c, int seq) {
    TFrmImpriItensMesa t(c);
    t.lblCodMesa.Caption = "MESA 05";
    t.lblSequencia.Caption = "SEQUENCIA 0" + QString::number(seq);
    t.qryItens.setParam("CODMESA", 5);
    t.qryItens.setParam("SEQ_ITEM", seq);
    if (!t.Prepare()) return std::nullopt;
    return t.page();
  }
  TestDatabase database;
  db::Connection conn{[this](db::ConnectionSettings& s) { s = database.settings(); }};
  db::Connection app{[this](db::ConnectionSettings& s) { s = database.settings(); }};
};

TEST_F(TicketQuery, ReadsItsItemAndDecidesTheObservationArea) {
  auto withObs = prepare(app, 3);
  ASSERT_TRUE(withObs);
  EXPECT_EQ(withObs->detailHeight, 210);
  EXPECT_EQ(withObs->codProdText.toStdString(), "000042");
  EXPECT_EQ(withObs->nomeText.toStdString(), "Pão de queijo");
  EXPECT_EQ(withObs->quantidadeText.toStdString(), "2,50");
  auto noObs = prepare(app, 4);
  ASSERT_TRUE(noObs);
  EXPECT_EQ(noObs->detailHeight, 68);
  auto noProduct = prepare(app, 5);  // product 77 is not in ACADPROD
  ASSERT_TRUE(noProduct);
  EXPECT_FALSE(noProduct->content.item);
  EXPECT_EQ(noProduct->heightUnits(), 8 + 61 + 116 + 8);
}

TEST_F(TicketQuery, ADroppedConnectionIsOpenedAgain) {
  // The application-wide connection reaches the ticket through a lease, as in the server.
  db::SharedConnection shared(app);
  ASSERT_TRUE(prepare(*shared.lease(), 3));
  // The server drops every other attachment, as a restart would.
  conn.execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  auto again = prepare(*shared.lease(), 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->nomeText.toStdString(), "Pão de queijo");
}

TEST_F(TicketQuery, ALayoutThatFailsPrintsNothing) {
  db::Connection nowhere([this](db::ConnectionSettings& s) {
    s = database.settings();
    s.database += ".missing";
  });
  TFrmImpriItensMesa t(nowhere);
  t.qryItens.setParam("CODMESA", 5);
  t.qryItens.setParam("SEQ_ITEM", 3);
  EXPECT_FALSE(t.Prepare());
  EXPECT_NE(t.layoutError().find("I/O error"), std::string::npos) << t.layoutError();
  RLPrinters() = {{"NaoExiste", false, ""}, true};
  EXPECT_FALSE(t.Print());  // laid out again, fails again: nothing handed over, no failure
}

int main(int argc, char** argv) {
  // The regional settings of the product's users, for the C library and Qt alike (the
  // application sets the C locale from them).
  setenv("LANG", "pt_BR.UTF-8", 1);
  setenv("LC_ALL", "pt_BR.UTF-8", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
