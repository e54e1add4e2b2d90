// A choice group with its label shown above it and each option's description shown below the options.
import { ChoiceGroup } from "../kit/groups";

interface Option {
  value: string;
  label: string;
  description?: string;
  disabled?: boolean;
}

export function Choice(props: { label: string; value: string | null; items: Option[]; disabled?: boolean; onChange: (value: string) => void }) {
  return (
    <div class="field">
      <span class="text-label text-secondary" aria-hidden="true">
        {props.label}
      </span>
      <ChoiceGroup label={props.label} value={props.value} items={props.items} disabled={props.disabled} onChange={props.onChange} />
      <ul class="hint" aria-hidden="true">
        {props.items
          .filter((item) => item.description)
          .map((item) => (
            <li>
              {item.label}: {item.description}
            </li>
          ))}
      </ul>
    </div>
  );
}
