// ChatPane: the selected matter's conversation, the question box, the PDF export and the cloud switch.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Citation, ConversationMessage, Matter } from "../api/types";
import { DownloadIcon, SendIcon } from "./icons";
import { Switch } from "./Switch";

export interface ChatPaneProps {
  matter: Matter | null;
  messages: ConversationMessage[];
  onSend: (question: string) => void | Promise<void>;
  asking: boolean;
  useCloud: boolean;
  onToggleCloud: (next: boolean) => void;
  onCitationClick: (citation: Citation) => void;
  onExportPdf: () => Promise<void>;
}

export function ChatPane(props: ChatPaneProps) {
  if (!props.matter) {
    return (
      <main className="flex min-w-0 flex-1 items-center justify-center bg-paper">
        <p className="text-[14px] text-navy/50">Select or create a matter to begin.</p>
      </main>
    );
  }
  return <Conversation {...props} matter={props.matter} />;
}

function Conversation(props: ChatPaneProps & { matter: Matter }) {
  const { messages, asking, useCloud } = props;
  const [question, setQuestion] = useState("");
  const [exporting, setExporting] = useState(false);
  const endRef = useRef<HTMLDivElement>(null);
  const boxRef = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages.length, asking]);

  // The box grows with its text up to 8rem, then scrolls.
  useLayoutEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    box.style.height = "auto";
    box.style.height = `${Math.min(box.scrollHeight, 128)}px`;
  }, [question]);

  const submit = () => {
    const text = question.trim();
    if (text === "" || asking) return;
    void props.onSend(text);
    setQuestion("");
  };

  const exportPdf = async () => {
    setExporting(true);
    try {
      await props.onExportPdf();
    } finally {
      setExporting(false);
    }
  };

  return (
    <main className="flex min-w-0 flex-1 flex-col bg-paper">
      <header className="sticky top-0 z-10 flex items-center gap-4 border-b border-navy/10 bg-paper/80 px-8 py-4 backdrop-blur-sm">
        <h1 className="min-w-0 flex-1 truncate font-display text-[26px] font-semibold leading-tight">{props.matter.name}</h1>
        <button
          type="button"
          title="Export conversation as PDF"
          disabled={exporting || messages.length === 0}
          onClick={() => void exportPdf()}
          className="flex shrink-0 items-center gap-1.5 rounded-lg border border-navy/15 bg-white px-3 py-1.5 text-[13px] font-bold text-navy transition-colors hover:border-navy/30 hover:bg-paper-2 focus:outline-none focus-visible:ring-2 focus-visible:ring-gold/30 disabled:cursor-not-allowed disabled:opacity-45"
        >
          <DownloadIcon />
          {exporting ? "Exporting…" : "Export PDF"}
        </button>
        <label className="flex shrink-0 cursor-pointer items-center gap-2 whitespace-nowrap text-[13px] text-navy/80">
          <Switch checked={useCloud} onChange={props.onToggleCloud} label="Cloud assist" />
          Cloud assist
        </label>
        {useCloud ? (
          <span className="flex shrink-0 items-center gap-1.5 whitespace-nowrap rounded-full border border-amber-300 bg-amber-50 px-2.5 py-1 text-[11px] font-bold text-amber-800">
            <span className="h-1.5 w-1.5 rounded-full bg-amber-500" />
            Cloud enabled
          </span>
        ) : (
          <span className="flex shrink-0 items-center gap-1.5 whitespace-nowrap rounded-full border border-verify/25 bg-verify/10 px-2.5 py-1 text-[11px] font-bold text-verify">
            <span className="h-1.5 w-1.5 rounded-full bg-verify" />
            Local · Offline
          </span>
        )}
      </header>

      <div className="min-h-0 flex-1 overflow-y-auto px-8 py-6">
        <div className="mx-auto flex max-w-3xl flex-col gap-4" aria-live="polite">
          {messages.map((message) =>
            message.role === "user" ? (
              <div key={message.id} className="flex justify-end">
                <div className="max-w-[80%] rounded-2xl rounded-tr-sm bg-navy px-4 py-2.5 text-[14px] leading-relaxed text-paper">{message.content}</div>
              </div>
            ) : (
              <AssistantBubble key={message.id} message={message} onCitationClick={props.onCitationClick} />
            ),
          )}
          {asking && (
            <div className="flex justify-start">
              <div className="flex items-center gap-1.5 rounded-2xl rounded-tl-sm bg-white px-4 py-3.5 shadow-bubble" aria-label="Answer pending" role="status">
                <span className="h-2 w-2 animate-bounce rounded-full bg-navy/40 [animation-delay:-0.3s]" />
                <span className="h-2 w-2 animate-bounce rounded-full bg-navy/40 [animation-delay:-0.15s]" />
                <span className="h-2 w-2 animate-bounce rounded-full bg-navy/40" />
              </div>
            </div>
          )}
          <div ref={endRef} />
        </div>
      </div>

      <div className="px-8 pt-2 pb-4">
        <form
          className="mx-auto max-w-3xl"
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
        >
          <div className="flex items-end gap-2 rounded-2xl border border-navy/15 bg-white p-2 shadow-sm transition-colors focus-within:border-gold/30 focus-within:ring-2 focus-within:ring-gold/30">
            <textarea
              ref={boxRef}
              rows={1}
              value={question}
              onChange={(event) => setQuestion(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
                  event.preventDefault();
                  submit();
                }
              }}
              placeholder="Ask this matter a question…"
              aria-label="Question"
              className="max-h-32 min-h-9 flex-1 resize-none bg-transparent px-2 py-1.5 text-[14px] leading-relaxed text-navy placeholder:text-navy/40 focus:outline-none"
            />
            <button
              type="submit"
              disabled={asking || question.trim() === ""}
              className="flex items-center gap-1.5 rounded-xl bg-navy px-4 py-2 text-[13px] font-bold text-paper transition-colors hover:bg-navy-700 disabled:cursor-not-allowed disabled:opacity-40"
            >
              Ask
              <SendIcon className="h-3.5 w-3.5" />
            </button>
          </div>
          <p className={`mt-2 text-center text-[11px] ${useCloud ? "text-amber-700" : "text-navy/45"}`}>
            {useCloud
              ? "Cloud assist is on — this question may be sent to an external model."
              : "Answers run on-device. Quorvane is an assistant, not legal advice — verify every citation."}
          </p>
        </form>
      </div>
    </main>
  );
}

function AssistantBubble({ message, onCitationClick }: { message: ConversationMessage; onCitationClick: (c: Citation) => void }) {
  return (
    <div className="flex justify-start">
      <div className="max-w-[88%] rounded-2xl rounded-tl-sm bg-white px-4 py-3 text-[14px] leading-relaxed shadow-bubble">
        <p className="whitespace-pre-wrap">{message.content}</p>
        {message.citations.length > 0 && (
          <div className="mt-3 border-t border-navy/10 pt-2.5">
            <p className="mb-1.5 text-[10px] font-bold uppercase tracking-wide text-navy/45">Sources</p>
            <ul className="space-y-1.5">
              {message.citations.map((citation, index) => (
                <li key={`${citation.docId}-${index}`}>
                  <button
                    type="button"
                    title="View source document"
                    onClick={() => onCitationClick(citation)}
                    className="block w-full rounded-lg border-l-2 border-gold/60 bg-paper px-3 py-2 text-left transition-colors hover:bg-gold/10 focus:outline-none focus-visible:ring-2 focus-visible:ring-gold/30"
                  >
                    <span className="block text-[12.5px] italic leading-snug text-navy/80">“{citation.snippet}”</span>
                    <span className="mt-1 block text-[11px] font-bold text-navy/50">
                      — {citation.docName} · {citation.locator}
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          </div>
        )}
      </div>
    </div>
  );
}
