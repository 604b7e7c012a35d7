#include "rag/ranking.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quorvane {
namespace {

ChunkRow row(std::int64_t ordinal, std::vector<float> embedding, std::string text = "t") {
  ChunkRow r;
  r.id = "c" + std::to_string(ordinal);
  r.document_id = "doc-1";
  r.document_name = "Lease.pdf";
  r.ordinal = ordinal;
  r.text = std::move(text);
  r.embedding = std::move(embedding);
  return r;
}

std::vector<std::int64_t> ordinals(const std::vector<ScoredChunk>& scored) {
  std::vector<std::int64_t> out;
  for (const auto& s : scored) out.push_back(s.chunk->ordinal);
  return out;
}

// The fast pass must give every score bit for bit as the plain loop does, whatever mix of
// lengths (shorter, longer, empty, zero) shares one SIMD block, and for row counts that do
// not fill the last block.
TEST(ScoreChunks, FastPassEqualsPlainLoopBitForBit) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> value(-1.0F, 1.0F);
  std::uniform_int_distribution<int> length(0, 40);
  for (const std::size_t question_length :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{33}, std::size_t{768}}) {
    std::vector<float> question(question_length);
    for (auto& x : question) x = value(rng) * 100.0F;
    for (const std::size_t count :
         {std::size_t{1}, std::size_t{8}, std::size_t{13}, std::size_t{100}}) {
      std::vector<ChunkRow> rows;
      for (std::size_t i = 0; i < count; ++i) {
        // With 8 rows every row has the question's length: one block in SIMD throughout.
        std::size_t n = question_length;
        if (count != 8) switch (i % 5) {
            case 0:
              n = question_length;
              break;
            case 1:
              n = static_cast<std::size_t>(length(rng));
              break;
            case 2:
              n = 768 + static_cast<std::size_t>(length(rng));
              break;
            case 3:
              n = question_length / 2;
              break;
            default:
              n = static_cast<std::size_t>(length(rng)) * 20;
              break;
          }
        std::vector<float> embedding(n);
        for (auto& x : embedding) x = value(rng) * 3.0F;
        if (i % 11 == 10) std::fill(embedding.begin(), embedding.end(), 0.0F);
        rows.push_back(row(static_cast<std::int64_t>(i + 1), std::move(embedding)));
      }
      const auto scored = score_chunks(rows, question);
      ASSERT_EQ(scored.size(), rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(scored[i].chunk, &rows[i]);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(scored[i].score),
                  std::bit_cast<std::uint32_t>(cosine_score(question, rows[i].embedding)))
            << "question " << question_length << ", row " << i << " of " << count;
      }
    }
  }
}

// The plain loop itself: products rounded, sums in index order (a fused or reordered sum
// changes these bits).
TEST(ScoreChunks, PlainScoreIsTheSinglePrecisionDefinition) {
  const std::vector<float> q = {1e8F, 1.0F, -1e8F, 0.5F};
  const std::vector<float> c = {1.0F, 3.0F, 1.0F, 0.25F};
  float d = 0.0F, qq = 0.0F, cc = 0.0F;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const float p = q[i] * c[i];
    d = d + p;
    const float pq = q[i] * q[i];
    qq = qq + pq;
    const float pc = c[i] * c[i];
    cc = cc + pc;
  }
  const float expected = d / (std::sqrt(cc) * std::sqrt(qq));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(cosine_score(q, c)),
            std::bit_cast<std::uint32_t>(expected));
}

TEST(ScoreChunks, CommonPrefixAndZeroGuards) {
  std::vector<float> question(768, 0.0F);
  question[0] = 1.0F;
  question[500] = 1000.0F;  // beyond the passage's 384 components: ignored in both norms
  std::vector<float> short_embedding(384, 0.0F);
  short_embedding[0] = 2.0F;
  std::vector<ChunkRow> rows = {row(1, short_embedding), row(2, {}),
                                row(3, std::vector<float>(768)), row(4, {0.0F, 5.0F})};
  const auto scored = score_chunks(rows, question);
  EXPECT_EQ(scored[0].score, 1.0F);
  EXPECT_EQ(scored[1].score, 0.0F);
  EXPECT_EQ(scored[2].score, 0.0F);
  EXPECT_EQ(scored[3].score, 0.0F);  // the question's first two components have norm 1, the
                                     // product 0
  EXPECT_EQ(score_chunks(rows, {})[0].score, 0.0F);
  const std::vector<float> zero_question(768, 0.0F);
  EXPECT_EQ(score_chunks(rows, zero_question)[0].score, 0.0F);
}

// Forty passages on four score levels, dealt out of order: each level's passages keep their
// retrieval order. Past sixteen elements the library's unstable sort leaves insertion sort and
// reorders equal scores, so this many are needed to tell the two sorts apart.
TEST(SortScoredChunks, DescendingAndStableOnTies) {
  const std::vector<float> levels = {0.9F, 0.2F, 0.0F, -0.5F};
  constexpr std::size_t kRows = 40;
  std::vector<ChunkRow> rows;
  std::vector<ScoredChunk> scored;
  rows.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    rows.push_back(row(static_cast<std::int64_t>(i + 1), {}));
    scored.push_back({levels[(i * 7 + 3) % levels.size()], &rows.back()});
  }
  std::vector<std::int64_t> expected;
  for (const float level : levels) {
    for (const auto& s : scored) {
      if (s.score == level) expected.push_back(s.chunk->ordinal);
    }
  }
  sort_scored_chunks(scored);
  EXPECT_EQ(ordinals(scored), expected);
}

// An embedding whose sums overflow single precision scores NaN. Wherever it stands among
// twelve passages, the finite scores still come best first and it comes last.
TEST(SortScoredChunks, OverflowingEmbeddingRanksAfterEveryFiniteScore) {
  const std::vector<float> question = {1.0F, 1.0F};
  const float finite[11] = {0.20F, 0.05F, 0.15F, 0.30F,  -0.10F, 0.25F,
                            0.10F, 0.00F, 0.22F, -0.30F, 0.12F};
  for (std::size_t nan_at = 0; nan_at < 12; ++nan_at) {
    SCOPED_TRACE(nan_at);
    std::vector<ChunkRow> rows;
    for (std::size_t i = 0, f = 0; i < 12; ++i) {
      const auto ordinal = static_cast<std::int64_t>(i + 1);
      if (i == nan_at) {
        rows.push_back(row(ordinal, {3e38F, 3e38F}));  // dot and norm both overflow: inf / inf
      } else {
        // A unit vector at angle acos(score) from the question's direction.
        const double angle = M_PI / 4 + std::acos(static_cast<double>(finite[f++]));
        rows.push_back(row(
            ordinal, {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))}));
      }
    }
    auto scored = score_chunks(rows, question);
    ASSERT_TRUE(std::isnan(scored[nan_at].score));
    sort_scored_chunks(scored);
    for (std::size_t i = 0; i + 2 < scored.size(); ++i) {
      EXPECT_GT(scored[i].score, scored[i + 1].score) << "at " << i;
    }
    EXPECT_EQ(scored.back().chunk->ordinal, static_cast<std::int64_t>(nan_at + 1));
    const auto top = take_top_chunks(scored, kTopChunks);
    EXPECT_NEAR(scored[0].score, 0.30F, 1e-5F);
    EXPECT_NEAR(scored[kTopChunks - 1].score, 0.05F, 1e-5F);
    EXPECT_EQ(top.size(), kTopChunks);
  }
  // NaN scores keep their input order among themselves, as equal finite scores do (enough
  // passages that an unstable sort would show).
  std::vector<ChunkRow> rows;
  std::vector<ScoredChunk> scored;
  rows.reserve(24);
  const float nan = std::nanf("");
  std::vector<std::int64_t> high, low, nans;
  for (std::int64_t i = 1; i <= 24; ++i) {
    rows.push_back(row(i, {}));
    const float score = i % 3 == 0 ? nan : (i % 3 == 1 ? 0.5F : -0.5F);
    scored.push_back({score, &rows.back()});
    (std::isnan(score) ? nans : score > 0 ? high : low).push_back(i);
  }
  sort_scored_chunks(scored);
  std::vector<std::int64_t> expected = high;
  expected.insert(expected.end(), low.begin(), low.end());
  expected.insert(expected.end(), nans.begin(), nans.end());
  EXPECT_EQ(ordinals(scored), expected);
}

TEST(TakeTopChunks, KeepsAtMostK) {
  std::vector<ChunkRow> rows;
  for (std::int64_t i = 1; i <= 20; ++i) {
    rows.push_back(row(i, {static_cast<float>(i), 1.0F}));
  }
  auto scored = score_chunks(rows, std::vector<float>{1.0F, 0.0F});
  sort_scored_chunks(scored);
  const auto top = take_top_chunks(scored, kTopChunks);
  ASSERT_EQ(top.size(), 8U);
  for (std::size_t i = 0; i < top.size(); ++i)
    EXPECT_EQ(top[i]->ordinal, 20 - static_cast<std::int64_t>(i));
  EXPECT_EQ(take_top_chunks(std::span(scored).first(5), kTopChunks).size(), 5U);
  EXPECT_TRUE(take_top_chunks({}, kTopChunks).empty());
}

TEST(CutSnippet, CutsAtACharacterBoundaryAt240Bytes) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string a240(240, 'a');
  const std::string a239(239, 'a');
  const std::vector<Case> cases = {
      {"", ""},
      {a240, a240},
      {a240 + "b", a240 + ellipsis},
      // a three-byte character at bytes 240..242 (from 1) is not split: cut after byte 239
      {a239 + "\u20AC" + "tail", a239 + ellipsis},
      // a two-byte character ending exactly at byte 240 stays
      {std::string(238, 'a') + "\u00E9" + "x", std::string(238, 'a') + "\u00E9" + ellipsis},
      // a four-byte character straddling the limit
      {std::string(237, 'a') + "\U0001F600" + "z", std::string(237, 'a') + ellipsis},
      // nothing is trimmed: a space before the cut stays
      {a239 + " rest", a239 + " " + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_snippet(c.text), c.expected) << c.text.size();
}

TEST(BuildPrompt, ExactTextWithOneSource) {
  std::vector<ChunkRow> rows = {row(12, {}, "The rent is due monthly.")};
  const std::vector<const ChunkRow*> kept = {&rows[0]};
  const auto sources = build_context_sources(kept);
  ASSERT_EQ(sources.size(), 1U);
  EXPECT_EQ(sources[0].label, "Lease.pdf \u00B7 excerpt 12");
  EXPECT_EQ(build_prompt("  When is rent due? ", sources),
            "You are a careful legal research assistant. Answer the QUESTION using ONLY the "
            "CONTEXT passages below. If the answer is not in the context, say you could not "
            "find it in the provided documents. Be concise and precise, and do not invent facts "
            "or citations.\n\nCONTEXT:\n[1] Source: Lease.pdf \u00B7 excerpt 12\nThe rent is "
            "due monthly.\n\n\nQUESTION:   When is rent due? \n\nANSWER:");
}

TEST(BuildPrompt, NumbersSourcesInOrderAndEmptyContext) {
  const std::vector<ContextSource> sources = {{"A · excerpt 1", "one"}, {"B · excerpt 3", "two"}};
  const std::string prompt = build_prompt("q", sources);
  EXPECT_NE(prompt.find("CONTEXT:\n[1] Source: A · excerpt 1\none\n\n[2] Source: B · excerpt "
                        "3\ntwo\n\n\nQUESTION: q\n\nANSWER:"),
            std::string::npos);
  EXPECT_TRUE(build_prompt("q", {}).ends_with("citations.\n\nCONTEXT:\n\nQUESTION: q\n\nANSWER:"));
}

TEST(BuildCitations, OnePerKeptRowInOrder) {
  std::vector<ChunkRow> rows = {row(3, {}, std::string(300, 'x')), row(1, {}, "short")};
  rows[1].document_id = "doc-2";
  rows[1].document_name = "Memo.docx";
  const std::vector<const ChunkRow*> kept = {&rows[0], &rows[1]};
  const auto citations = build_citations(kept);
  ASSERT_EQ(citations.size(), 2U);
  EXPECT_EQ(citations[0],
            (Citation{"doc-1", "Lease.pdf", "excerpt 3", std::string(240, 'x') + "\u2026"}));
  EXPECT_EQ(citations[1], (Citation{"doc-2", "Memo.docx", "excerpt 1", "short"}));
}

}  // namespace
}  // namespace quorvane
