// The page of "/configure": the sync set-up, which goes to "/" once done.
import { useNavigate } from "@tanstack/react-router";

import { ConfigureView } from "../../components/sync/ConfigureView";

export function ConfigurePage() {
  const navigate = useNavigate();
  return <ConfigureView onDone={() => void navigate({ to: "/" })} />;
}

export const component = ConfigurePage;
