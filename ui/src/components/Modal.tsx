// The frame the three dialogs share: a dimmed, blurred backdrop and a centred panel. Escape
// anywhere in the window and a press on the backdrop itself close it.
import { useEffect, useRef, type ReactNode } from "react";
import { CloseIcon } from "./icons";

export function Modal(props: {
  open: boolean;
  onClose: () => void;
  label: string;
  panelClassName: string;
  children: ReactNode;
}) {
  const { open, onClose } = props;
  const panelRef = useRef<HTMLDivElement>(null);
  // Keyboard focus moves into the dialog when it opens.
  useEffect(() => {
    if (open && !panelRef.current?.contains(document.activeElement)) panelRef.current?.focus();
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);

  if (!open) return null;
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-ink/50 p-4 backdrop-blur-sm"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={panelRef}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        className={`flex w-full flex-col overflow-hidden rounded-2xl bg-paper shadow-2xl outline-none ${props.panelClassName}`}
      >
        {props.children}
      </div>
    </div>
  );
}

export function CloseButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label={label}
      onClick={onClick}
      className="rounded-lg p-1.5 text-navy/50 transition-colors hover:bg-navy/5 hover:text-navy focus:outline-none focus-visible:ring-2 focus-visible:ring-gold/30"
    >
      <CloseIcon className="h-5 w-5" />
    </button>
  );
}
