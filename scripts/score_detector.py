#!/usr/bin/env python3
"""Scores the scam detector (bench/detector_eval) on the corpus of real pages beside the project.

    scripts/score_detector.py [--eval build/debug/bench/detector_eval]
                              [--corpus ../shared/corpus/dev.jsonl] [--by-source] [--misses]

The corpus is third parties' data: it is read here, at run time, and nothing of it is kept.
Rows carry the labels `scam`, `hard`, `kind` (scam: "fake support" for spam titles, the rest
come from scam kits) and `source`. Each row goes to detector_eval as the daemon would see the
window; detector_eval reads the page text only when the title and address ask for it.

Printed: recall on kit titles (title and address alone), fake-support titles and kit pages with
text; false positives on benign titles and pages, hard negatives apart; with --by-source the
same per source repository; with --misses the ids (and descriptions) of the rows scored wrong.
"""
import argparse
import collections
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_eval(binary, rows, with_text):
    lines = []
    for row in rows:
        lines.append(json.dumps({
            "id": row["id"],
            "browser": row.get("browser", ""),
            "title": row.get("title", ""),
            "address": row.get("address", ""),
            "text": row.get("text", "") if with_text else "",
        }, ensure_ascii=False))
    done = subprocess.run([binary], input="\n".join(lines) + "\n", capture_output=True,
                          text=True, check=True)
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    if len(answers) != len(rows):
        sys.exit(f"score: {len(rows)} rows in, {len(answers)} answers out")
    for row, answer in zip(rows, answers):
        if answer["id"] != row["id"]:
            sys.exit(f"score: answer for {answer['id']!r} where {row['id']!r} was expected")
    return answers


def repository(source):
    # "github:owner/name/path@commit (...)" and "owner/name/path@commit" -> "owner/name"; an
    # address -> its host.
    head = source.split(" ")[0]
    if "://" in head:
        return head.split("/")[2]
    if head.startswith("github:"):
        head = head[len("github:"):]
    return "/".join(head.split("/")[:2])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--eval", default=os.path.join(ROOT, "build/debug/bench/detector_eval"))
    parser.add_argument("--corpus",
                        default=os.path.join(ROOT, "..", "shared", "corpus", "dev.jsonl"))
    parser.add_argument("--by-source", action="store_true")
    parser.add_argument("--misses", action="store_true")
    args = parser.parse_args()

    with open(args.corpus, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f if line.strip()]

    # Titles are scored from the title and address alone; pages with text as the daemon reads
    # them (text asked for only when the title or address is suspicious).
    title_answers = run_eval(args.eval, rows, with_text=False)
    page_answers = run_eval(args.eval, rows, with_text=True)

    groups = collections.OrderedDict()

    def add(name, row, answer):
        groups.setdefault(name, []).append((row, answer))

    for row, title_answer, page_answer in zip(rows, title_answers, page_answers):
        if row["scam"]:
            if row.get("kind") == "fake support":
                add("fake-support titles", row, title_answer)
            else:
                add("kit titles (title+address)", row, title_answer)
                if row.get("text"):
                    add("kit pages (with text)", row, page_answer)
        else:
            hard = "hard" if row.get("hard") else "benign"
            add(f"{hard} titles (title+address)", row, title_answer)
            if row.get("text"):
                add(f"{hard} pages (with text)", row, page_answer)

    order = ["kit titles (title+address)", "fake-support titles", "kit pages (with text)",
             "benign titles (title+address)", "benign pages (with text)",
             "hard titles (title+address)", "hard pages (with text)"]
    print(f"{'group':34} {'rows':>5} {'found':>6} {'rate':>7}  measure")
    for name in order:
        members = groups.get(name, [])
        found = sum(1 for _, answer in members if answer["found"])
        rate = 100.0 * found / len(members) if members else 0.0
        measure = "recall" if name.startswith(("kit", "fake")) else "false positives"
        print(f"{name:34} {len(members):5} {found:6} {rate:6.1f}%  {measure}")

    if args.by_source:
        print()
        print("by source repository (scam rows: found/rows on titles, then on pages with text)")
        per = collections.defaultdict(lambda: [0, 0, 0, 0])
        for row, title_answer, page_answer in zip(rows, title_answers, page_answers):
            if not row["scam"] or row.get("kind") == "fake support":
                continue
            tally = per[repository(row.get("source", ""))]
            tally[0] += title_answer["found"]
            tally[1] += 1
            if row.get("text"):
                tally[2] += page_answer["found"]
                tally[3] += 1
        missed = {repo: t for repo, t in per.items() if t[0] < t[1] or t[2] < t[3]}
        print(f"  {len(per)} repositories; {len(per) - len(missed)} with every row found")
        for repo, t in sorted(missed.items()):
            pages = f"{t[2]}/{t[3]}" if t[3] else "-"
            print(f"  {repo:60} titles {t[0]}/{t[1]}  pages {pages}")
        print("benign false positives by source")
        per_benign = collections.Counter()
        for row, title_answer, page_answer in zip(rows, title_answers, page_answers):
            if row["scam"]:
                continue
            answer = page_answer if row.get("text") else title_answer
            if answer["found"]:
                per_benign[repository(row.get("source", ""))] += 1
        for repo, n in per_benign.most_common():
            print(f"  {repo:60} {n}")

    if args.misses:
        print()
        for name in order:
            wrong = [(row, answer) for row, answer in groups.get(name, [])
                     if answer["found"] != bool(row["scam"])]
            for row, answer in wrong:
                print(f"{name}: {row['id']} {answer['description']!r}")


if __name__ == "__main__":
    main()
