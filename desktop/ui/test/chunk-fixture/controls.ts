// The form controls as pages import them. The bundler would name their chunk
// after the last of them to run (input), the rule after the label.
export { Label } from "../../src/components/ui/label";
export { Input } from "../../src/components/ui/input";
