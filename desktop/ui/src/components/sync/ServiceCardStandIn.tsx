// Stand-in for the service card while it is built beside this one: only the
// pieces that the sync card hands it (the custom menu entries and the extra
// facts with their hover boxes), under the names and props of the real card,
// which replaces this file.
import { EllipsisVertical } from "lucide-react";
import type { ComponentType } from "react";

import type { ServiceInstance } from "../../api/types";
import { Badge } from "../ui/badge";
import { Button } from "../ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../ui/card";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../ui/dropdown-menu";

export type IconComponent = ComponentType<{ className?: string }>;

export interface CustomAction {
  label: string;
  icon: IconComponent;
  onClick: () => void;
}

export interface ExtraInfoItem {
  icon: IconComponent;
  label: string;
  value: string;
  tooltip?: { title: string; items: { label: string; value: string }[] };
}

export interface ServiceCardProps {
  service: ServiceInstance;
  lanIp?: string;
  onStart?: (name: string) => Promise<void>;
  onStop?: (name: string) => Promise<void>;
  onRestart?: (name: string) => Promise<void>;
  onCheckHealth?: (name: string) => void;
  onViewLogs?: (name: string) => void;
  customActions?: CustomAction[];
  extraInfo?: ExtraInfoItem[];
}

function ExtraFact({ item }: { item: ExtraInfoItem }) {
  const Icon = item.icon;
  return (
    <div className="group relative flex items-center gap-1">
      <Icon className="size-4 text-muted-foreground" />
      <span className="font-medium text-muted-foreground">{`${item.label}:`}</span>
      <span>{item.value}</span>
      {item.tooltip && (
        <div
          role="tooltip"
          className="invisible absolute bottom-full left-0 z-10 mb-2 min-w-48 rounded-md bg-slate-900 px-3 py-2 text-xs text-white group-hover:visible"
        >
          <div className="mb-1 border-b border-slate-700 pb-1 font-bold">{item.tooltip.title}</div>
          {item.tooltip.items.map((row) => (
            <div key={row.label} className="flex justify-between gap-3">
              <span className="text-slate-400">{row.label}:</span>
              <span className="font-mono">{row.value}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function ServiceCard({ service, customActions = [], extraInfo = [] }: ServiceCardProps) {
  return (
    <Card className="min-h-[180px] w-full overflow-visible">
      <CardHeader className="flex items-start justify-between">
        <div>
          <CardTitle className="text-lg">{service.label}</CardTitle>
          <p className="text-sm text-muted-foreground">{service.name}</p>
        </div>
        <div className="flex items-center gap-2">
          <Badge variant="outline">{service.status.state.toUpperCase()}</Badge>
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <Button variant="ghost" size="icon" className="size-8" aria-label="Service actions">
                <EllipsisVertical />
              </Button>
            </DropdownMenuTrigger>
            <DropdownMenuContent align="end">
              {customActions.map((action) => (
                <DropdownMenuItem key={action.label} onClick={action.onClick}>
                  <action.icon className="size-4" />
                  {action.label}
                </DropdownMenuItem>
              ))}
            </DropdownMenuContent>
          </DropdownMenu>
        </div>
      </CardHeader>
      <CardContent className="flex flex-wrap gap-4 text-sm">
        {extraInfo.map((item) => (
          <ExtraFact key={item.label} item={item} />
        ))}
      </CardContent>
    </Card>
  );
}
