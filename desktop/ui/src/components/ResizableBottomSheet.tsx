// A bottom sheet whose height the user drags with a handle on its top edge,
// in percent of the window's height. Two variants with the same props: the
// page's (the dashboard's sheets), which keeps its height while it exists,
// and the card's (the service card's JSON sheet), which opens at its
// default height each time and shows the resize cursor over the whole page
// while dragged.
import { memo, useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";

import { Sheet, SheetContent } from "./ui/sheet";

export interface ResizableBottomSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  children: ReactNode;
  /** Percent of the window's height. */
  defaultHeight?: number;
  minHeight?: number;
  maxHeight?: number;
}

interface DragStart {
  y: number;
  height: number;
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), high);
}

/** The drag: a press on the handle, then pointer moves on the whole document until the release. */
function useSheetDrag(initial: number, minHeight: number, maxHeight: number, onDragChange?: (dragging: boolean) => void) {
  const [height, setHeight] = useState(initial);
  const [dragging, setDragging] = useState(false);
  const draggingNow = useRef(false);
  draggingNow.current = dragging;
  const start = useRef<DragStart>({ y: 0, height: initial });
  const latest = useRef({ minHeight, maxHeight, onDragChange });
  latest.current = { minHeight, maxHeight, onDragChange };

  useEffect(() => {
    if (!dragging) return;
    const move = (event: MouseEvent) => {
      const { minHeight: low, maxHeight: high } = latest.current;
      const moved = ((start.current.y - event.clientY) / window.innerHeight) * 100;
      setHeight(clamp(start.current.height + moved, low, high));
    };
    const release = () => {
      setDragging(false);
      latest.current.onDragChange?.(false);
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", release);
    return () => {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", release);
    };
  }, [dragging]);

  // A sheet that goes away mid-drag leaves no cursor behind.
  useEffect(
    () => () => {
      if (draggingNow.current) latest.current.onDragChange?.(false);
    },
    [],
  );

  const press = (event: ReactMouseEvent) => {
    event.preventDefault();
    start.current = { y: event.clientY, height };
    setDragging(true);
    onDragChange?.(true);
  };
  return { height, setHeight, press };
}

const kBodyCursor = "ns-resize";

function setBodyCursor(dragging: boolean): void {
  document.body.style.cursor = dragging ? kBodyCursor : "";
}

function PageSheet({ open, onOpenChange, children, defaultHeight = 30, minHeight = 20, maxHeight = 80 }: ResizableBottomSheetProps) {
  const { height, press } = useSheetDrag(defaultHeight, minHeight, maxHeight);
  return (
    <Sheet open={open} onOpenChange={onOpenChange}>
      <SheetContent
        side="bottom"
        data-variant="page"
        className="flex flex-col gap-0 overflow-hidden border-0 p-0"
        style={{ height: `${height}vh` }}
      >
        <div
          data-slot="sheet-handle"
          onMouseDown={press}
          className="flex h-3 shrink-0 cursor-ns-resize items-center justify-center bg-gray-800 transition-colors hover:bg-gray-700"
        >
          <div className="h-0.5 w-10 rounded-full bg-gray-500" />
        </div>
        <div className="min-h-0 flex-1 overflow-hidden">{children}</div>
      </SheetContent>
    </Sheet>
  );
}

function CardSheet({ open, onOpenChange, children, defaultHeight = 30, minHeight = 20, maxHeight = 80 }: ResizableBottomSheetProps) {
  const { height, setHeight, press } = useSheetDrag(defaultHeight, minHeight, maxHeight, setBodyCursor);
  // Before the opened panel is drawn, so that it never shows the old height.
  useLayoutEffect(() => {
    if (open) setHeight(defaultHeight);
  }, [open, defaultHeight, setHeight]);
  return (
    <Sheet open={open} onOpenChange={onOpenChange}>
      <SheetContent side="bottom" data-variant="card" className="flex flex-col gap-0 border-0 p-0" style={{ height: `${height}vh` }}>
        <div
          data-slot="sheet-handle"
          onMouseDown={press}
          className="h-2 shrink-0 cursor-ns-resize bg-border transition-colors hover:bg-blue-500"
        />
        {children}
      </SheetContent>
    </Sheet>
  );
}

/** The page variant: reopens at the height it was dragged to. */
export const ResizableBottomSheet = memo(PageSheet);
ResizableBottomSheet.displayName = "ResizableBottomSheet";

/** The card variant: reopens at defaultHeight. */
export const CardResizableBottomSheet = memo(CardSheet);
CardResizableBottomSheet.displayName = "ResizableBottomSheet";
