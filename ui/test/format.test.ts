import { describe, expect, it } from "vitest";
import { documentState, exportFileName, formatBytes, normalizeSnippet, plural } from "../src/format";
import type { Document } from "../src/api/types";

describe("formatBytes", () => {
  it.each([
    [0, "0 MB"],
    [-5, "0 MB"],
    [1, "0 MB"],
    [499_999, "0 MB"],
    [500_000, "1 MB"],
    [850_000_000, "850 MB"],
    [999_600_000, "1000 MB"], // below the GB threshold before rounding
    [1_000_000_000, "1.0 GB"],
    [1_700_000_000, "1.7 GB"],
    [5_200_000_000, "5.2 GB"],
    [118_000_000, "118 MB"],
  ])("%d bytes read %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("exportFileName", () => {
  it.each([
    ["Acme — Series A", "Acme_Series_A.pdf"],
    ["Tallard v. Meridian", "Tallard_v_Meridian.pdf"],
    ["—", "_.pdf"], // a name made only of replaced characters keeps one "_"
    ["  ", "_.pdf"],
    ["", "matter.pdf"],
    ["Case_2024-07", "Case_2024-07.pdf"],
    ["Müller & Söhne", "M_ller_S_hne.pdf"],
    ["a/b\\c:d", "a_b_c_d.pdf"],
    ["😀 deal", "_deal.pdf"],
  ])("%j proposes %s", (name, file) => {
    expect(exportFileName(name)).toBe(file);
  });
});

describe("normalizeSnippet", () => {
  it.each([
    ["the fees paid…", "the fees paid"],
    ["  the  fees\npaid \t", "the fees paid"],
    ["ends in two……", "ends in two…"], // only one trailing ellipsis goes
    ["…", ""],
    ["a\u00a0b\u2028c\u3000d", "a b c d"],
    ["keeps\u200bzero-width", "keeps\u200bzero-width"], // not white space
  ])("%j → %j", (input, output) => {
    expect(normalizeSnippet(input)).toBe(output);
  });
});

describe("documentState and plural", () => {
  const doc = (chunkCount: number, path: string | null): Document => ({ id: "d", matterId: "m", name: "x", path, addedAt: "", chunkCount });
  it("classifies documents by passages and path", () => {
    expect(documentState(doc(3, null))).toBe("indexed");
    expect(documentState(doc(0, "/a.pdf"))).toBe("unindexed");
    expect(documentState(doc(0, ""))).toBe("sample");
    expect(documentState(doc(0, null))).toBe("sample");
  });
  it("counts documents", () => {
    expect([0, 1, 3].map((n) => plural(n, "doc"))).toEqual(["0 docs", "1 doc", "3 docs"]);
  });
});
